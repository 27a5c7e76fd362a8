# Front door. `make run` starts the main job, `make test` runs every test; both install what is
# missing first. Builds stay at two parallel jobs: two cores compile everything.
JOBS ?= 2
space := $(subst ,, )
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Paths relative to the checkout, so a clone in another folder hits the same cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build run test bench tsan fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DCD_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	@bash scripts/run.sh

test:
	@bash scripts/test.sh

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DCD_TESTS=OFF -DCD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

# Concurrency tests under ThreadSanitizer (not part of `make test`: a second full build), over the
# code where tasks share state: the runtime, streams, PS ingest, FLV viewers and the driver SDK with its links.
TSAN_TESTS := engine_util_test engine_stream_test plugins_ps_test plugins_flv_test sdk_api_test sdk_driver_test \
	sdk_conn_websocket_test sdk_conn_mqtt_test sdk_conn_rabbit_test
tsan: deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DCD_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	@TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir build/tsan --output-on-failure -R '^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$'

# libFuzzer runs of every parser of outside input (clang, its own build); FUZZ_SECONDS per target.
fuzz:
	@bash scripts/fuzz.sh

clean:
	rm -rf build
