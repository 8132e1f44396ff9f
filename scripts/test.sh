#!/usr/bin/env bash
# Sets up the machine, builds everything with warnings as errors and runs every test:
# the Linux programs' tests first, then the Windows programs (with Qt for
# Windows, built the first time on a machine), cross-built and run under
# wine, then the tests again under the sanitizers and every fuzz target for a
# while. Each stage tells how long it took; a stage that fails is named.
# The build folders are configured from CMakePresets.json (ci, windows,
# sanitize); compilers go through ccache when it is there.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
stage() {
  local name=$1 since=$SECONDS status=0
  shift
  "$@" || status=$?
  if [ $status -ne 0 ]; then
    echo "test.sh: stage '$name' FAILED (exit $status) after $((SECONDS - since)) s: $*" >&2
    exit $status
  fi
  echo "test.sh: $name took $((SECONDS - since)) s ($((SECONDS - started)) s in all)"
}

stage setup bash scripts/setup.sh
source scripts/build-env.sh
stage configure cmake --preset ci
stage build cmake --build build
# The device tests mostly wait on the simulated line, so they run side by side.
stage tests ctest --test-dir build --output-on-failure --timeout 300 -j 8

# Qt for Windows, once per machine (about 20 minutes of two cores, at the
# lowest priority; at once when it is there), so that the window's Windows
# checks always run.
stage qt-windows bash scripts/build-qt-windows.sh
stage windows-build bash scripts/windows.sh
stage windows-test bash scripts/windows-test.sh

# The data, device, application, site and command-line tests again, built by clang
# with AddressSanitizer and UndefinedBehaviorSanitizer (the window is left
# out), in the tree that builds the fuzz targets too; then every fuzz target
# for a short while from its seed corpus. A finding fails the run and names
# the folder that keeps its input.
stage sanitizer-configure cmake --preset sanitize
stage sanitizer-build cmake --build build-fuzz --target kp2_data_tests kp2_sim_tests kp2_device_tests kp2_core_tests kp2_app_tests \
  kp2_site_tests kp2_cli_tests fuzz_targets
# A test whose reply was cut by a machine stalled by the sanitizers' cost
# gets a second run; a sanitizer report fails both.
stage sanitizer-tests ctest --test-dir build-fuzz --output-on-failure --timeout 600 -j 8 --repeat until-pass:2
stage fuzz bash scripts/fuzz.sh --ci 10
echo "test.sh: every stage passed in $((SECONDS - started)) s"
