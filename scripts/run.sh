#!/usr/bin/env bash
# Sets up the machine, builds the program and opens its window.
# Arguments go to kp2-config (for example --port PATH; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target kp2-config
exec build/src/ui/kp2-config "$@"
