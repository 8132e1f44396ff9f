#!/usr/bin/env bash
# Builds the Debian package dist/kp2-config_<version>_<arch>.deb: a build of
# the programs alone with Debian's compiler and linker flags (hardened) in
# build-pkg/ (or BUILD_DIR), packed by CPack and checked by lintian.
# Install it with: sudo apt install ./dist/kp2-config_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/build-env.sh
build="${BUILD_DIR:-build-pkg}"

# As Debian builds its packages: its flags, no build type of CMake's own.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake --preset package -B "$build" \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build "$build" --target kp2-package-files

rm -rf "$build/deb"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/deb"
mkdir -p dist
debs=("$build"/deb/*.deb)
cp "${debs[@]}" dist/
deb="dist/$(basename "${debs[0]}")"

echo "lintian $deb:"
if ! lintian --fail-on error,warning "$deb"; then
  echo "package.sh: lintian found errors or warnings in $deb (above)" >&2
  exit 1
fi
echo "Written: $deb"
