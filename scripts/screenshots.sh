#!/usr/bin/env bash
# Builds the demo and takes a screenshot of each tab (journal, users,
# settings) after reading the demo handle, on a virtual display. The PNGs go
# to docs/screenshots/ (or the folder given as the first argument). The build
# folder is build/ unless BUILD_DIR names another.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/screenshots}"
build="${BUILD_DIR:-build}"
bash scripts/setup.sh
source scripts/build-env.sh
cmake --preset default -B "$build"
cmake --build "$build" --target kp2-config-demo
mkdir -p "$out"
# The demo's diagnostic lines (block dumps) are not wanted here.
xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
  "$build"/src/ui/kp2-config-demo --screenshot-dir "$out" | grep '^saved ' || {
  echo "screenshots.sh: the demo did not save its screenshots" >&2
  exit 1
}
