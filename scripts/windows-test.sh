#!/usr/bin/env bash
# Runs the Windows programs under wine, headless, against simulated handles
# (kp2-sim) that run natively on pseudo-terminals which wine shows as COM
# ports: the data and device test programs, then kp2ctl.exe.
# Expects the Windows build (scripts/windows.sh, in build-win/ or
# BUILD_WIN_DIR) and the simulator of the native build (build/ or BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_WIN_DIR:-build-win}
host_build=${BUILD_DIR:-build}
sim=$PWD/$host_build/tools/kp2-sim
started=$(date +%s)

[ -x "$sim" ] || nice -n 10 cmake --build "$host_build" --target kp2-sim

scratch=$(mktemp -d /tmp/kp2-wine.XXXXXX)
export WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
sims=()
cleanup() {
  # wine lets go of the lines before the simulators close them.
  wineserver -k 2>/dev/null || true
  for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "windows-test.sh: $*" >&2
  exit 1
}

# start_sim NAME [kp2-sim options]: a simulated handle whose pseudo-terminal
# is reached through the symlink $scratch/NAME.
start_sim() {
  local name=$1
  shift
  "$sim" "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  sims+=($!)
  local waited=0
  until grep -q '^port: ' "$scratch/$name.out"; do
    kill -0 "${sims[-1]}" 2>/dev/null || fail "kp2-sim $* did not start: $(cat "$scratch/$name.err")"
    [ $waited -lt 300 ] || fail "kp2-sim $* did not name its port"
    sleep 0.1
    waited=$((waited + 1))
  done
  ln -sfn "$(sed -n 's/^port: //p' "$scratch/$name.out")" "$scratch/$name"
}

# stop_sim NAME: stops the simulator started last under NAME (it saves its
# memory if it was started with --save).
stop_sim() {
  local pid=${sims[-1]}
  kill -TERM "$pid"
  wait "$pid" || fail "kp2-sim for $1 failed: $(cat "$scratch/$1.err")"
  unset 'sims[-1]'
}

# A memory with users, journal records and a custom text, saved by the
# simulator itself.
start_sim demo --demo --save "$scratch/demo.bin"
stop_sim demo
[ "$(stat -c %s "$scratch/demo.bin")" = 32768 ] || fail "the demo memory was not saved"

# The lines: COM5 a handle for the device tests, COM12 a line on which
# nothing answers (two digits, so the port list's order by number shows).
start_sim com5 --memory "$scratch/demo.bin"
start_sim com12 --silent

wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
for port in com5 com12; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "${port^^}" /t REG_SZ /d "$scratch/$port" /f >/dev/null 2>&1 \
    || fail "cannot map ${port^^}"
done
# The ports are taken up when wine starts anew; the first start is slow.
wineserver -w
wine cmd /c exit >/dev/null 2>&1 || fail "wine does not start"
echo "wine: prefix ready in $(( $(date +%s) - started )) s"

# run_tests PROGRAM: a test program under wine; its output only on failure.
run_tests() {
  local program=$1 begin
  begin=$(date +%s)
  if ! timeout 600 wine "$build/tests/$program" >"$scratch/$program.log" 2>&1; then
    cat "$scratch/$program.log"
    fail "$program failed under wine"
  fi
  echo "wine: $program: $(grep -E '^\[  PASSED  \]' "$scratch/$program.log" | sed -E 's/^\[  PASSED  \] ([0-9]+) tests?\./\1 passed/') ($(( $(date +%s) - begin )) s)"
}

run_tests kp2_data_tests.exe
KP2_TEST_PORT=COM5 KP2_TEST_SILENT_PORT=COM12 KP2_TEST_MEMORY="$(winepath -w "$scratch/demo.bin" 2>/dev/null)" \
  run_tests kp2_device_tests.exe

echo "wine: all Windows checks passed in $(( $(date +%s) - started )) s"
