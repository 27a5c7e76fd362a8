# Built from sources rather than the libraries: engine_util's coroutine code does not build with the
# fuzzing instrumentation; the demuxer needs only its Error type.
file(GLOB ps_demux_fuzz_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/plugins/ps/mpegps/*.cpp)
cd_fuzz(ps_demux_fuzz SOURCES ps_demux_fuzz.cpp ${ps_demux_fuzz_srcs} ${PROJECT_SOURCE_DIR}/src/engine/util/error.cpp)
