#!/usr/bin/env bash
# Builds the programs for 64-bit Windows with Debian's MinGW-w64 cross
# compilers, each a single static exe: kp2ctl.exe and the test programs
# always; kp2-config.exe and kp2-config-demo.exe when Qt for Windows is in the
# cache (bash scripts/build-qt-windows.sh builds it once per machine).
# The build folder is build-win/ unless BUILD_WIN_DIR names another; tools that
# run here during the build come from build/ (BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows

build=${BUILD_WIN_DIR:-build-win}
host_build=${BUILD_DIR:-build}
cache=${KP2_CACHE:-$HOME/.cache/kp2-config}

# Qt for Windows, when it has been built: its own toolchain file loads ours.
qt=""
for dir in "$cache"/qt6-mingw-*/; do
  [ -f "$dir/.complete" ] && qt=${dir%/}
done
extra=()
if [ -n "$qt" ]; then
  toolchain=$qt/lib/cmake/Qt6/qt.toolchain.cmake
  # ...the project's current one, not the copy Qt was built with.
  extra+=(-DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake")
else
  toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
fi
# A build folder set up with the other toolchain starts afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" "$build/CMakeCache.txt" \
   && ! grep -qxF "CMAKE_TOOLCHAIN_FILE:UNINITIALIZED=$toolchain" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi

if [ -n "$qt" ]; then
  # The settings tab's picture is painted by a tool of the build machine.
  if [ ! -f "$host_build/CMakeCache.txt" ]; then
    cmake -S . -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  nice -n 10 cmake --build "$host_build" --target kp2-logo-gen
  extra+=(-DKP2_HOST_LOGO_GEN="$PWD/$host_build/src/ui/kp2-logo-gen")
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DKP2_WERROR=ON "${extra[@]}"
nice -n 10 cmake --build "$build"
