#!/usr/bin/env bash
# Installs every Debian package that building, testing and running kp2-config needs.
# With --windows, also the tools that build and test the Windows programs
# (MinGW-w64 cross compilers, wine, NSIS, zip, and tcl, which makes SQLite's
# one-file source); with --qt-windows, also what
# building Qt for Windows from Debian's source needs.
# Safe to run again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev
  qt6-base-dev libgl-dev qt6-translations-l10n
  libserialport-dev
  libcli11-dev nlohmann-json3-dev
  libsqlite3-dev
  libxlsxwriter-dev
  xvfb xdotool xauth
  dpkg-dev desktop-file-utils lintian man-db
  clang libclang-rt-14-dev
)
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  googletest
  wine wine64
  nsis zip
  tcl
)
# Qt's source package and its host tools (moc, rcc, uic of qt6-base-dev).
QT_WINDOWS_PACKAGES=(
  dpkg-dev qt6-base-dev-tools qt6-translations-l10n
)

for arg in "$@"; do
  case "$arg" in
    --windows) PACKAGES+=("${WINDOWS_PACKAGES[@]}") ;;
    --qt-windows) PACKAGES+=("${WINDOWS_PACKAGES[@]}" "${QT_WINDOWS_PACKAGES[@]}") ;;
    *) echo "setup.sh: unknown option $arg (known: --windows, --qt-windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
