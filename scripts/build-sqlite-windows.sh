#!/usr/bin/env bash
# Builds SQLite for 64-bit Windows as a static library from Debian's own
# sqlite3 source package: its one-file amalgamation (made with tclsh, as
# SQLite's own build makes it) compiled with Debian's MinGW-w64 compiler. The
# result goes to ~/.cache/kp2-config/sqlite3-mingw-<version>/ (include/ and
# lib/libsqlite3.a; KP2_CACHE names another folder than ~/.cache/kp2-config),
# next to Qt for Windows, marked complete by a .complete file. Built once per
# machine, in a few minutes; scripts/windows.sh runs this when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh --windows

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# The same SQLite as Debian's libsqlite3-dev of the build machine.
host_version=$(dpkg-query -W -f='${Version}' libsqlite3-dev)  # e.g. 3.40.1-2+deb12u2
version=${host_version%%[+~-]*}                                # e.g. 3.40.1
cache=${KP2_CACHE:-$HOME/.cache/kp2-config}
prefix=$cache/sqlite3-mingw-$version
scratch=$cache/sqlite3-mingw-$version-build

if [ -f "$prefix/.complete" ]; then
  echo "SQLite $version for Windows is already built: $prefix"
  exit 0
fi

# shellcheck source=scripts/deb-source.sh
source "$root/scripts/deb-source.sh"

rm -rf "$scratch" "$prefix"
mkdir -p "$scratch" "$prefix/include" "$prefix/lib"
cd "$scratch"
if ! apt-get source --print-uris sqlite3 >/dev/null 2>&1; then
  echo "Adding a deb-src entry for the configured Debian mirror"
  add_source_entries
fi
source_version=$(apt-cache showsrc sqlite3 | sed -n 's/^Version: //p' | head -n1)
echo "Fetching Debian's sqlite3 $source_version source into $scratch"
apt-get source -q sqlite3="$source_version"
src=$(find "$scratch" -maxdepth 2 -path '*/sqlite3-*/configure' -printf '%h\n' | head -n1)
[ -n "$src" ] || { echo "build-sqlite-windows.sh: no SQLite source in $scratch" >&2; exit 1; }

# The amalgamation, made by the source's own build on this machine.
mkdir -p "$scratch/host"
(cd "$scratch/host" && "$src/configure" --quiet --disable-tcl >/dev/null && nice -n 10 make -s sqlite3.c sqlite3.h)

# Compiled for Windows: thread-safe, as the Linux library is.
cc=x86_64-w64-mingw32-gcc-posix
flags=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_OMIT_LOAD_EXTENSION)
nice -n 10 "$cc" "${flags[@]}" -c "$scratch/host/sqlite3.c" -o "$scratch/sqlite3.o"
x86_64-w64-mingw32-gcc-ar-posix rcs "$prefix/lib/libsqlite3.a" "$scratch/sqlite3.o"
cp "$scratch/host/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/" 2>/dev/null ||
  cp "$scratch/host/sqlite3.h" "$prefix/include/"
touch "$prefix/.complete"
rm -rf "$scratch"
echo "SQLite $version for Windows: $prefix"
