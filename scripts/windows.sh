#!/usr/bin/env bash
# Builds the programs for 64-bit Windows with Debian's MinGW-w64 cross
# compilers, each a single static exe: kp2ctl.exe and the test programs
# always; kp2-config.exe and kp2-config-demo.exe when Qt for Windows is in the
# cache (bash scripts/build-qt-windows.sh builds it once per machine). SQLite
# and libxlsxwriter for Windows come from the cache too, built by
# scripts/build-sqlite-windows.sh and scripts/build-xlsxwriter-windows.sh when
# they are missing. Then
# packs what a Windows user downloads: dist/kp2-config-<version>-win64.zip
# (the exes and a README) and the installer
# dist/kp2-config-<version>-win64-setup.exe.
# The build folder is build-win/ unless BUILD_WIN_DIR names another; tools that
# run here during the build (kp2-logo-gen) come from build/ (BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows
source scripts/build-env.sh

build=$(realpath -m "${BUILD_WIN_DIR:-build-win}")
host_build=$(realpath -m "${BUILD_DIR:-build}")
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
# SQLite for Windows (the site commands), built from Debian's source when
# missing: a few minutes.
sqlite=""
for dir in "$cache"/sqlite3-mingw-*/; do
  [ -f "$dir/.complete" ] && sqlite=${dir%/}
done
if [ -z "$sqlite" ]; then
  bash scripts/build-sqlite-windows.sh
  for dir in "$cache"/sqlite3-mingw-*/; do
    [ -f "$dir/.complete" ] && sqlite=${dir%/}
  done
fi
extra+=(-DSQLite3_INCLUDE_DIR="$sqlite/include" -DSQLite3_LIBRARY="$sqlite/lib/libsqlite3.a")
# libxlsxwriter for Windows with its zlib (the audit's workbooks), built the
# same way when missing: a minute or two.
xlsxwriter=""
for dir in "$cache"/xlsxwriter-mingw-*/; do
  [ -f "$dir/.complete" ] && xlsxwriter=${dir%/}
done
if [ -z "$xlsxwriter" ]; then
  bash scripts/build-xlsxwriter-windows.sh
  for dir in "$cache"/xlsxwriter-mingw-*/; do
    [ -f "$dir/.complete" ] && xlsxwriter=${dir%/}
  done
fi
extra+=(-DXLSXWRITER_INCLUDE_DIR="$xlsxwriter/include" -DXLSXWRITER_LIBRARY="$xlsxwriter/lib/libxlsxwriter.a"
        -DZLIB_INCLUDE_DIR="$xlsxwriter/include" -DZLIB_LIBRARY="$xlsxwriter/lib/libz.a")

# A build folder set up with the other toolchain starts afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" "$build/CMakeCache.txt" \
   && ! grep -qxF "CMAKE_TOOLCHAIN_FILE:UNINITIALIZED=$toolchain" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi

# The picture (the settings tab's and the icon) is painted by a tool of the
# build machine.
if [ ! -f "$host_build/CMakeCache.txt" ]; then
  cmake --preset default -B "$host_build"
fi
nice -n 10 cmake --build "$host_build" --target kp2-logo-gen
logo_gen=$host_build/src/ui/kp2-logo-gen
[ -n "$qt" ] && extra+=(-DKP2_HOST_LOGO_GEN="$logo_gen")

cmake --preset windows -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${extra[@]}"
nice -n 10 cmake --build "$build"

# What a Windows user downloads.
version=$(sed -nE 's/^project\(kp2-config VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
package=kp2-config-$version-win64
stage=$build/package/$package
rm -rf "$build/package"
mkdir -p "$stage" dist
cp "$build/src/cli/kp2ctl.exe" "$stage/"
window=()
if [ -n "$qt" ]; then
  cp "$build/src/ui/kp2-config.exe" "$stage/"
  window=(-DWITH_WINDOW)
  if [ -f "$build/src/ui/kp2-config-demo.exe" ]; then
    cp "$build/src/ui/kp2-config-demo.exe" "$stage/"
    window+=(-DWITH_DEMO)
  fi
fi
# The README in UTF-8 with a byte order mark and CR LF, as Notepad likes it.
{ printf '\xef\xbb\xbf'; sed -e "s/@VERSION@/$version/" -e 's/$/\r/' packaging/windows/README.txt; } >"$stage/README.txt"
"$logo_gen" "$build/package/logo.png" "$build/package/kp2-config.ico"

rm -f "dist/$package.zip" "dist/$package-setup.exe"
(cd "$build/package" && zip -q -r -X "$OLDPWD/dist/$package.zip" "$package")
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DICON="$build/package/kp2-config.ico" \
  -DOUTFILE="$PWD/dist/$package-setup.exe" "${window[@]}" packaging/windows/kp2-config.nsi
echo "Windows downloads: dist/$package.zip, dist/$package-setup.exe${qt:+ (with the window, Qt from $qt)}"
if [ -z "$qt" ]; then
  echo "The window's exes need Qt for Windows: bash scripts/build-qt-windows.sh (once per machine, about 20 minutes of two idle cores)"
fi
