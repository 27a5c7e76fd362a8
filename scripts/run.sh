#!/usr/bin/env bash
# Starts the main job from the release build against local helpers: a mosquitto broker and the
# stand-in platform, both on loopback. The driver runs in the foreground in build/run (its
# settings are written to build/run/etc/config.yaml); the helpers are stopped when it ends.
# Set MQTT_PORT / PLATFORM_PORT to fix the ports (default: free ones).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/release
run=$root/build/run
mkdir -p "$run/etc"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    if port_free "$p"; then echo "$p"; return; fi
  done
  echo "no free port from $1" >&2
  exit 1
}
wait_port() {
  local i
  for i in $(seq 1 100); do
    if ! port_free "$1"; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  exit 1
}

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

mqtt_port=${MQTT_PORT:-$(free_port 18830)}
cat >"$run/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous true
persistence false
CONF
/usr/sbin/mosquitto -c "$run/mosquitto.conf" >"$run/mosquitto.log" 2>&1 &
pids+=($!)
wait_port "$mqtt_port"

rm -f "$run/platform.port"
"$bin/tools/platform/platform-standin" --listen "127.0.0.1:${PLATFORM_PORT:-0}" \
  --config "$root/tools/platform/example-config.json" --port-file "$run/platform.port" >"$run/platform.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$run/platform.port" ] && break; sleep 0.1; done
platform_port=$(cat "$run/platform.port")

cat >"$run/etc/config.yaml" <<CONF
project: default
log:
  level: debug
host: 127.0.0.1
port: $platform_port
credentials:
  ak: local-ak
  sk: local-sk
driver:
  id: camera-driver
  name: camera-driver
  sendMethod: mqtt
mqtt:
  host: 127.0.0.1
  port: $mqtt_port
  username: admin
  password: ""
CONF

echo "mosquitto on 127.0.0.1:$mqtt_port, stand-in platform on 127.0.0.1:$platform_port" \
  "(control: curl -s -XPOST 127.0.0.1:$platform_port/control/request -d '{\"action\":\"schema\"}')"
cd "$run"
"$bin/camera-driver" "$@" &
driver=$!
trap 'kill -TERM $driver 2>/dev/null || true' INT TERM
status=0
wait "$driver" || status=$?
# A signal interrupts the first wait; wait again for the driver's own exit.
if kill -0 "$driver" 2>/dev/null; then wait "$driver" || status=$?; fi
exit $status
