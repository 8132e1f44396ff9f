#!/usr/bin/env bash
# Sets up the machine, builds everything with warnings as errors and runs every test:
# the Linux programs' tests, then the Windows programs, cross-built and run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKP2_WERROR=ON
cmake --build build
bash scripts/windows.sh
bash scripts/windows-test.sh
# The device tests mostly wait on the simulated line, so they run side by side.
ctest --test-dir build --output-on-failure --timeout 300 -j 8
