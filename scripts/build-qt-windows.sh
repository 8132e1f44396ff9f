#!/usr/bin/env bash
# Builds Qt (Core, Gui, Widgets) for 64-bit Windows, statically, from Debian's
# own qt6-base source package, with the host tools (moc, rcc, uic) of Debian's
# qt6-base-dev. The result goes to ~/.cache/kp2-config/qt6-mingw-<version>/
# (KP2_CACHE names another folder than ~/.cache/kp2-config) and is built once
# per machine; scripts/windows.sh then builds the window's exes against it.
#
# About 20 minutes of two idle cores, so it runs at the lowest priority
# (scripts/test.sh runs it when the cache is missing). An interrupted build
# resumes where it stopped when the script runs again. The scratch
# folder (source and build, a few GB) is removed once Qt is installed, unless
# KEEP_QT_BUILD=1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh --qt-windows

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev)  # e.g. 6.4.2+dfsg-10
version=${host_version%%[+~-]*}                              # e.g. 6.4.2
cache=${KP2_CACHE:-$HOME/.cache/kp2-config}
prefix=$cache/qt6-mingw-$version
scratch=$cache/qt6-mingw-$version-build

# One build at a time on a machine: another run (a second test.sh) waits for
# it and then finds Qt built.
mkdir -p "$cache"
exec 9>"$cache/.qt6-mingw-$version.lock"
if ! flock -n 9; then
  echo "Qt $version for Windows is being built by another run; waiting for it"
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  echo "Qt $version for Windows is already built: $prefix"
  exit 0
fi

# apt-get source needs a deb-src entry: add_source_entries.
# shellcheck source=scripts/deb-source.sh
source "$root/scripts/deb-source.sh"

mkdir -p "$scratch" "$prefix"
cd "$scratch"
src=$(find "$scratch" -maxdepth 2 -path '*/qt6-base-*/CMakeLists.txt' -printf '%h\n' 2>/dev/null | head -n1)
if [ -z "$src" ]; then
  if ! apt-get source --print-uris qt6-base >/dev/null 2>&1; then
    echo "Adding a deb-src entry for the configured Debian mirror"
    add_source_entries
  fi
  source_version=$(apt-cache showsrc qt6-base | sed -n 's/^Version: //p' | head -n1)
  if [ "${source_version%%[+~-]*}" != "$version" ]; then
    echo "build-qt-windows.sh: Debian's qt6-base source is $source_version, its host tools $host_version;" \
         "they must be the same Qt version" >&2
    exit 1
  fi
  echo "Fetching Debian's qt6-base $source_version source into $scratch"
  apt-get source -q qt6-base="$source_version"
  src=$(find "$scratch" -maxdepth 2 -path '*/qt6-base-*/CMakeLists.txt' -printf '%h\n' | head -n1)
fi

# Qt's own toolchain file loads the project's toolchain file from where it was
# at configure time, so the cache keeps a copy of it.
cp "$root/cmake/mingw-w64-x86_64.cmake" "$prefix/mingw-w64-x86_64.cmake"

build=$scratch/build
if [ ! -f "$build/build.ninja" ]; then
  # Only what the window needs: no network, SQL, D-Bus, printing, XML or
  # OpenGL (so no dynamic GL either); the third-party libraries Qt carries are
  # built in. Debian's source has no wintab.h, hence no tablet events.
  nice -n 19 cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-w64-x86_64.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_testlib=OFF \
    -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF
fi

started=$(date +%s)
nice -n 19 cmake --build "$build" --parallel "$(nproc)"
nice -n 19 cmake --install "$build"

# Qt's Russian texts (standard buttons of message boxes and file dialogs),
# carried into the window's exe as a resource.
mkdir -p "$prefix/translations"
cp /usr/share/qt6/translations/qtbase_ru.qm "$prefix/translations/"

touch "$prefix/.complete"
echo "Qt $version for Windows built in $(( $(date +%s) - started )) s: $prefix ($(du -sh "$prefix" | cut -f1))"
if [ "${KEEP_QT_BUILD:-0}" != 1 ]; then
  rm -rf "$scratch"
fi
