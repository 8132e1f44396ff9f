#!/usr/bin/env bash
# Sets up the machine, builds the program and opens its window.
# Arguments go to kp2-config (for example --port PATH; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/build-env.sh
cmake --preset default
cmake --build build --target kp2-config
exec build/src/ui/kp2-config "$@"
