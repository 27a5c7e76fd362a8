#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make run` need; only what is missing.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ clang-16 libclang-rt-16-dev ccache pkg-config
  libboost1.81-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev libpugixml-dev libre2-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev libsofia-sip-ua-dev uuid-dev
  libstatgrab-dev libfmt-dev libavformat-dev libavcodec-dev libavutil-dev libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto rabbitmq-server sip-tester ffmpeg chromium curl
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The preview page's player library, pinned by web/package-lock.json.
web="$(dirname "$0")/../web"
if [ ! -f "$web/node_modules/mpegts.js/dist/mpegts.js" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
