#!/usr/bin/env bash
# Builds libxlsxwriter (the .xlsx workbooks of the audit) for 64-bit Windows
# as a static library, with the zlib it needs, from Debian's own source
# packages (libxlsxwriter with its bundled minizip, tmpfileplus and md5; zlib)
# compiled with Debian's MinGW-w64 compiler. The result goes to
# ~/.cache/kp2-config/xlsxwriter-mingw-<version>/ (include/, lib/libxlsxwriter.a
# and lib/libz.a; KP2_CACHE names another folder than ~/.cache/kp2-config),
# next to SQLite and Qt for Windows, marked complete by a .complete file.
# Built once per machine in a minute or two; scripts/windows.sh runs this when
# it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh --windows

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# The same libxlsxwriter and zlib as Debian's -dev packages of the build machine.
host_version=$(dpkg-query -W -f='${Version}' libxlsxwriter-dev)  # e.g. 1.1.4-2+b1
version=${host_version%%[+~-]*}                                  # e.g. 1.1.4
zlib_host_version=$(dpkg-query -W -f='${Version}' zlib1g-dev)    # e.g. 1:1.2.13.dfsg-1
cache=${KP2_CACHE:-$HOME/.cache/kp2-config}
prefix=$cache/xlsxwriter-mingw-$version
scratch=$cache/xlsxwriter-mingw-$version-build

if [ -f "$prefix/.complete" ]; then
  echo "libxlsxwriter $version for Windows is already built: $prefix"
  exit 0
fi

# shellcheck source=scripts/deb-source.sh
source "$root/scripts/deb-source.sh"

rm -rf "$scratch" "$prefix"
mkdir -p "$scratch" "$prefix/include" "$prefix/lib"
cd "$scratch"
if ! apt-get source --print-uris libxlsxwriter >/dev/null 2>&1; then
  echo "Adding a deb-src entry for the configured Debian mirror"
  add_source_entries
fi

# Fetches a source package: the version of the build machine's -dev package
# first, then each version the sources list, newest first (a mirror may lack
# one of them, as a security mirror that is not reached).
fetch_source() {
  local package=$1 preferred=$2 v
  for v in "$preferred" $(apt-cache showsrc "$package" | sed -n 's/^Version: //p'); do
    [ -n "$v" ] || continue
    echo "Fetching Debian's $package $v source into $scratch"
    if apt-get source -q "$package=$v"; then
      return 0
    fi
  done
  echo "build-xlsxwriter-windows.sh: no source of $package could be fetched" >&2
  return 1
}
fetch_source libxlsxwriter "${host_version%%+b*}"
fetch_source zlib "$zlib_host_version"
xlsx_src=$(find "$scratch" -maxdepth 3 -path '*/libxlsxwriter-*/include/xlsxwriter.h' -printf '%h\n' | head -n1)
xlsx_src=${xlsx_src%/include}
zlib_src=$(find "$scratch" -maxdepth 2 -path '*/zlib-*/zlib.h' -printf '%h\n' | head -n1)
[ -n "$xlsx_src" ] || { echo "build-xlsxwriter-windows.sh: no libxlsxwriter source in $scratch" >&2; exit 1; }
[ -n "$zlib_src" ] || { echo "build-xlsxwriter-windows.sh: no zlib source in $scratch" >&2; exit 1; }

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-gcc-ar-posix

# zlib: its library sources, as its own makefiles list them.
mkdir -p "$scratch/zlib"
for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
  nice -n 10 "$cc" -O2 -D_LARGEFILE64_SOURCE=1 -I"$zlib_src" -c "$zlib_src/$f.c" -o "$scratch/zlib/$f.o"
done
"$ar" rcs "$prefix/lib/libz.a" "$scratch"/zlib/*.o

# libxlsxwriter: its sources and the bundled minizip, tmpfileplus and md5, with
# the definitions its own build uses for a static MinGW library.
mkdir -p "$scratch/xlsx"
sources=("$xlsx_src"/src/*.c "$xlsx_src"/third_party/minizip/ioapi.c "$xlsx_src"/third_party/minizip/zip.c
         "$xlsx_src"/third_party/tmpfileplus/tmpfileplus.c "$xlsx_src"/third_party/md5/md5.c)
for f in "${sources[@]}"; do
  o=$scratch/xlsx/$(basename "$(dirname "$f")")_$(basename "${f%.c}").o
  nice -n 10 "$cc" -O2 -DUSE_FILE32API -Wno-char-subscripts -I"$xlsx_src/include" -I"$xlsx_src/include/xlsxwriter" \
    -I"$zlib_src" -c "$f" -o "$o"
done
"$ar" rcs "$prefix/lib/libxlsxwriter.a" "$scratch"/xlsx/*.o

cp -r "$xlsx_src/include/xlsxwriter.h" "$xlsx_src/include/xlsxwriter" "$prefix/include/"
cp "$zlib_src/zlib.h" "$zlib_src/zconf.h" "$prefix/include/"
touch "$prefix/.complete"
rm -rf "$scratch"
echo "libxlsxwriter $version for Windows (with zlib): $prefix"
