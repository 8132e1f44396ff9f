#!/usr/bin/env bash
# Builds the demo and takes a screenshot of each tab (journal, users,
# settings) after reading the first demo handle, and of the site tab's doors,
# people and events after synchronising two doors of the demo site, on a
# virtual display. The PNGs go to docs/screenshots/ (or the folder given as
# the first argument). The build folder is build/ unless BUILD_DIR names
# another. The backups the synchronisations keep go to a temporary folder,
# not among the user's own.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/screenshots}"
build="${BUILD_DIR:-build}"
bash scripts/setup.sh
source scripts/build-env.sh
cmake --preset default -B "$build"
cmake --build "$build" --target kp2-config-demo
mkdir -p "$out"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
# The demo's diagnostic lines (block dumps) are not wanted here.
XDG_DATA_HOME=$data xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
  "$build"/src/ui/kp2-config-demo --screenshot-dir "$out" | grep '^saved ' || {
  echo "screenshots.sh: the demo did not save its screenshots" >&2
  exit 1
}
