#!/usr/bin/env bash
# The product demo on one machine, all on 127.0.0.1: a mosquitto broker, the stand-in platform
# serving tools/platform/example-config.json (its SIP and media ports replaced by free ones), the
# camera driver supervised the way the platform's driver host does it (an exit with status 0 is
# followed by a new start), and a simulated GB28181 camera with two channels. Once the camera
# plays it prints where to watch it and how to send it a PTZ command. Ctrl-C stops everything.
# Set MQTT_PORT / PLATFORM_PORT / HTTP_PORT / ENGINE_PORT / SIP_PORT / MEDIA_PORT to fix ports.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${BIN_DIR:-$root/build/release}
run=$root/build/run
mkdir -p "$run/etc" "$run/media_server"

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
stopping=0
cleanup() {
  stopping=1
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mqtt_port=${MQTT_PORT:-$(free_port 18830)}
http_port=${HTTP_PORT:-$(free_port 18080)}
engine_port=${ENGINE_PORT:-$(free_port 8080)}
sip_port=${SIP_PORT:-$(free_port 15060)}
media_port=${MEDIA_PORT:-$(free_port 58200)}
rtmp_port=${RTMP_PORT:-$(free_port 1935)}
rtsp_port=${RTSP_PORT:-$(free_port 8554)}
rtsp_udp=${RTSP_UDP_PORT:-$(free_port 18000)}
rtsp_rtcp=$(free_port $((rtsp_udp + 1)))

cat >"$run/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous true
persistence false
CONF
/usr/sbin/mosquitto -c "$run/mosquitto.conf" >"$run/mosquitto.log" 2>&1 &
pids+=($!)
wait_port "$mqtt_port"

# The platform's camera models, with this run's ports.
sed -e "s/\"sipport\": [0-9]*/\"sipport\": $sip_port/" -e "s/\"mediaport\": [0-9]*/\"mediaport\": $media_port/" \
  "$root/tools/platform/example-config.json" >"$run/models.json"
rm -f "$run/platform.port"
"$bin/tools/platform/platform-standin" --listen "127.0.0.1:${PLATFORM_PORT:-0}" \
  --config "$run/models.json" --port-file "$run/platform.port" >"$run/platform.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$run/platform.port" ] && break; sleep 0.1; done
platform_port=$(cat "$run/platform.port")

cat >"$run/etc/config.yaml" <<CONF
project: default
log:
  level: info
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
http:
  port: $http_port
CONF
cat >"$run/media_server/config.yaml" <<CONF
global:
  http:
    listenaddr: 127.0.0.1:$engine_port
gb28181:
  listenaddr: 127.0.0.1
  port:
    sip: udp:$sip_port
    media: tcp:$media_port
rtmp:
  tcp:
    listenaddr: 127.0.0.1:$rtmp_port
rtsp:
  tcp:
    listenaddr: 127.0.0.1:$rtsp_port
  udpaddr: 127.0.0.1:$rtsp_udp
  udpaddrrtcp: 127.0.0.1:$rtsp_rtcp
CONF
# Each demo run starts from the platform's settings, as on a new machine.
rm -rf "$run/.vexa"
export VEXA_SETTING_DIR="$run/.vexa"

echo "mosquitto on 127.0.0.1:$mqtt_port, stand-in platform on 127.0.0.1:$platform_port," \
  "driver HTTP on :$http_port, engine on 127.0.0.1:$engine_port, SIP udp/tcp $sip_port, media tcp $media_port, RTMP $rtmp_port, RTSP $rtsp_port (RTP/RTCP udp $rtsp_udp/$rtsp_rtcp)"
echo "driver log: $run/driver.log; camera log: $run/camera.log"

# The driver host: starts the driver again whenever it ends by itself with status 0.
supervise() {
  local n=0 status drv=""
  trap 'stopping=1; [ -z "$drv" ] || kill -TERM "$drv" 2>/dev/null; [ -z "$drv" ] || wait "$drv" 2>/dev/null; exit 0' TERM
  while :; do
    n=$((n + 1))
    echo "== driver start $n" >>"$run/driver.log"
    (cd "$run" && exec "$bin/camera-driver") >>"$run/driver.log" 2>&1 &
    drv=$!
    status=0
    wait "$drv" || status=$?
    [ "$status" -eq 0 ] || { echo "camera-driver ended with status $status (see $run/driver.log)" >&2; return "$status"; }
    echo "camera-driver restarted itself to read its saved settings"
  done
}
: >"$run/driver.log"
supervise &
supervisor=$!
pids+=($supervisor)

# The camera registers once the driver runs with its saved settings (after its first restart).
for _ in $(seq 1 300); do
  [ "$(grep -c 'HTTP server is running' "$run/driver.log")" -ge 2 ] && break
  sleep 0.1
done
sleep 1
dev=34020000001320000001
chan=34020000001310000001
"$bin/tools/camera/camera-sim" --server "127.0.0.1:$sip_port" --password demo-pass --device-id "$dev" \
  --channels "$chan,34020000001310000002" --local 127.0.0.1:0 --audio aac >"$run/camera.log" 2>&1 &
pids+=($!)

echo "waiting for the camera's video ..."
for _ in $(seq 1 600); do
  curl -s "127.0.0.1:$http_port/mediaServer/stream/list" 2>/dev/null | grep -q "\"$dev/$chan\"" && break
  sleep 0.2
done
cat <<MSG

The simulated camera plays. Watch it:
  preview page:        http://127.0.0.1:$engine_port/preview/
  driver's view route: ws://127.0.0.1:$http_port/mediaServer/gb28181/ws/$dev/$chan.flv
                       (HTTP-FLV: ffplay http://127.0.0.1:$http_port/mediaServer/gb28181/ws/$dev/$chan.flv)
  RTMP:                ffplay rtmp://127.0.0.1:$rtmp_port/$dev/$chan
  RTSP:                ffplay rtsp://127.0.0.1:$rtsp_port/$dev/$chan
Send it a PTZ command through the platform (the camera prints it in $run/camera.log):
  curl -s -XPOST 127.0.0.1:$platform_port/control/request -d '{"action":"run","data":{"nodeId":"cam-1","serialNo":"1","command":{"name":"up","ops":[{"action":"cameraUp"}]}}}'
Ctrl-C stops everything.
MSG
wait "$supervisor"
