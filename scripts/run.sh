#!/usr/bin/env bash
# Starts the main job from the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/release/camera-driver "$@"
