#!/usr/bin/env bash
# Runs the Windows programs under wine, headless, against simulated handles
# (kp2-sim) that run natively on pseudo-terminals which wine shows as COM
# ports: the data, device, application-core and (when Qt for Windows is in
# the cache) window test programs, kp2ctl.exe and the installer. The window's
# tests run on Qt's offscreen platform; kp2-config.exe is also started under
# a virtual display, where its title and the start-up scan that finds the
# handle on a COM port are checked (nothing that needs keyboard focus).
#
# Everything under wine runs as an ordinary user, as on a Windows desk, whose
# Windows account name is Russian: wine names the account and its profile
# folder (C:\users\Иван) after $USER. Started as root, the script makes a
# Linux account for the checks (kp2-wine, or KP2_WINE_ACCOUNT) and runs them
# as that account, with the programs copied to a scratch folder it owns.
# Expects the Windows build (scripts/windows.sh, in build-win/ or
# BUILD_WIN_DIR) and the simulator of the native build (build/ or BUILD_DIR).
set -euo pipefail
started=$(date +%s)

fail() {
  echo "windows-test.sh: $*" >&2
  exit 1
}

windows_user="Иван"

if [ -z "${KP2_WINE_SCRATCH:-}" ]; then
  cd "$(dirname "$0")/.."
  build=$(realpath -m "${BUILD_WIN_DIR:-build-win}")
  host_build=$(realpath -m "${BUILD_DIR:-build}")
  [ -x "$host_build/tools/kp2-sim" ] || nice -n 10 cmake --build "$host_build" --target kp2-sim
  version=$(sed -nE 's/^project\(kp2-config VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
  setup=dist/kp2-config-$version-win64-setup.exe
  [ -f "$setup" ] || fail "no $setup (scripts/windows.sh makes it)"

  # What the checks run, in a scratch folder of their own.
  scratch=$(mktemp -d /tmp/kp2-wine.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  programs=$scratch/programs
  mkdir -p "$programs"
  cp "$host_build/tools/kp2-sim" "$build/src/cli/kp2ctl.exe" "$build"/tests/*.exe "$0" "$programs/"
  cp "$setup" "$programs/setup.exe"
  for exe in kp2-config.exe kp2-config-demo.exe; do
    [ ! -f "$build/src/ui/$exe" ] || cp "$build/src/ui/$exe" "$programs/"
  done
  KP2_WINE_TITLE=$(sed -nE 's/.*WINDOW_TITLE = "(.*)";/\1/p' src/app/app.hpp)
  export KP2_WINE_SCRATCH=$scratch KP2_WINE_TITLE

  if [ "$(id -u)" = 0 ]; then
    account=${KP2_WINE_ACCOUNT:-kp2-wine}
    if ! id -u "$account" >/dev/null 2>&1; then
      useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$account" \
        || fail "cannot make the account $account for the checks"
    fi
    chown -R "$account:" "$scratch"
    status=0
    setpriv --reuid="$account" --regid="$account" --init-groups -- bash "$programs/$(basename "$0")" || status=$?
    exit "$status"
  fi
fi

# From here on the checks, as an ordinary user, in the scratch folder.
scratch=$KP2_WINE_SCRATCH
programs=$scratch/programs
title=$KP2_WINE_TITLE
sim=$programs/kp2-sim
cd "$scratch"
export HOME=$scratch/home USER=$windows_user LOGNAME=$windows_user
unset XDG_RUNTIME_DIR
mkdir -p "$HOME"
export WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Arguments reach Windows programs as UTF-8 only under a UTF-8 locale.
export LANG=C.UTF-8
sims=()
display_pid=""
cleanup() {
  # wine lets go of the lines before the simulators close them.
  wineserver -k 2>/dev/null || true
  [ -z "$display_pid" ] || { kill "$display_pid" 2>/dev/null; wait "$display_pid" 2>/dev/null; } || true
  for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# start_sim NAME [kp2-sim options]: a simulated handle whose pseudo-terminal
# is reached through the symlink $scratch/NAME.
start_sim() {
  local name=$1
  shift
  "$sim" "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  sims+=($!)
  local waited=0
  until grep -qs '^port: ' "$scratch/$name.out"; do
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

# The lines: COM5 a handle for the device tests, COM7 one for kp2ctl with a
# Russian custom text (it saves its memory when it stops), COM12 a line on
# which nothing answers (two digits, so the port list's order by number
# shows).
start_sim com5 --memory "$scratch/demo.bin"
start_sim com12 --silent
start_sim com7 --memory "$scratch/demo.bin" --info "KP-2 on COM7" --text "Дверь 7" --save "$scratch/com7.bin"

# The window needs a display from the start: wine's desktop process takes
# it when wine starts.
window=$programs/kp2-config.exe
if [ -f "$window" ]; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
  display_pid=$!
  waited=0
  until [ -s "$scratch/display" ]; do
    [ $waited -lt 300 ] || fail "the virtual display did not start"
    sleep 0.1
    waited=$((waited + 1))
  done
  export DISPLAY=":$(cat "$scratch/display")"
else
  unset DISPLAY
fi

wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
for port in com5 com7 com12; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "${port^^}" /t REG_SZ /d "$scratch/$port" /f >/dev/null 2>&1 \
    || fail "cannot map ${port^^}"
done
# The ports are taken up when wine starts anew; the first start is slow.
wineserver -w
wine cmd /c exit >/dev/null 2>&1 || fail "wine does not start"
[ -d "$WINEPREFIX/drive_c/users/$windows_user" ] || fail "wine made no profile folder C:\\users\\$windows_user"
echo "wine: prefix ready for $windows_user ($(id -un)) in $(( $(date +%s) - started )) s"

# run_tests PROGRAM: a test program under wine; its output only on failure.
run_tests() {
  local program=$1 begin
  begin=$(date +%s)
  if ! timeout 600 wine "$programs/$program" >"$scratch/$program.log" 2>&1; then
    cat "$scratch/$program.log"
    fail "$program failed under wine"
  fi
  echo "wine: $program: $(grep -E '^\[  PASSED  \]' "$scratch/$program.log" | sed -E 's/^\[  PASSED  \] ([0-9]+) tests?\./\1 passed/') ($(( $(date +%s) - begin )) s)"
}

run_tests kp2_data_tests.exe
run_tests kp2_core_tests.exe
KP2_TEST_PORT=COM5 KP2_TEST_SILENT_PORT=COM12 KP2_TEST_MEMORY="$(winepath -w "$scratch/demo.bin" 2>/dev/null)" \
  run_tests kp2_device_tests.exe

# kp2ctl.exe: kp2ctl CHECK STATUS ARGS... runs it, wants the exit status, and
# leaves its output in $scratch/out and $scratch/err (lines end in CR LF on
# Windows; here without the CR; as written in out.crlf and err.crlf).
kp2ctl() {
  local check=$1 want=$2 status=0
  shift 2
  timeout 300 wine "$programs/kp2ctl.exe" "$@" >"$scratch/out.crlf" 2>"$scratch/err.crlf" || status=$?
  tr -d '\r' <"$scratch/out.crlf" >"$scratch/out"
  tr -d '\r' <"$scratch/err.crlf" >"$scratch/err"
  if [ "$status" != "$want" ]; then
    echo "--- standard output:"; cat "$scratch/out"; echo "--- standard error:"; cat "$scratch/err"
    fail "kp2ctl.exe $*: exit status $status, not $want ($check)"
  fi
}
# expect FILE EXTENDED-REGEX: a line of the output matches.
expect() {
  grep -Eq "$2" "$scratch/$1" || { cat "$scratch/$1"; fail "no line matching '$2' in the $1put"; }
}
# crlf FILE: every line kp2ctl wrote there ends in CR LF, once.
crlf() {
  local file=$scratch/$1.crlf lines ended
  lines=$(wc -l <"$file")
  ended=$(grep -c $'\r$' "$file" || true)
  [ "$lines" -gt 0 ] && [ "$ended" = "$lines" ] && ! grep -q $'\r\r$' "$file" \
    || { od -c "$file" | head -20; fail "kp2ctl.exe's $1put: $ended of $lines lines end in CR LF"; }
}
begin=$(date +%s)
win() { winepath -w "$1" 2>/dev/null; }

kp2ctl "ports" 0 ports
expect out '^COM5 +handle answers$'
expect out '^COM7 +handle answers$'
expect out '^COM12 +no answer$'
grep -n 'COM' "$scratch/out" | awk -F: '{ print $2 }' | sed -E 's/^COM([0-9]+).*/\1/' | sort -nc \
  || fail "kp2ctl ports: ports not in the order of their numbers: $(cat "$scratch/out")"

kp2ctl "info" 0 --port COM7 info
expect out '^Information: KP-2 on COM7$'
expect out '^Custom text: Дверь 7$'
crlf out
# Without --port, the scan takes the first port (by number) that answers.
kp2ctl "info after a scan" 0 info
expect out '^Port: +COM5$'

# In a console window Russian texts show whole: kp2ctl.exe on a terminal,
# which wine makes its console.
status=0
timeout 300 script -qec "wine $programs/kp2ctl.exe --port COM7 info" /dev/null >"$scratch/console.crlf" 2>&1 \
  || status=$?
# (without the console's control sequences and CRs)
tr -d '\r' <"$scratch/console.crlf" | sed -E 's/\x1b\[[0-9;?]*[A-Za-z]//g' >"$scratch/console"
[ "$status" = 0 ] || { cat "$scratch/console"; fail "kp2ctl.exe info in a console: exit status $status"; }
expect console '^Custom text: Дверь 7$'
! grep -q $'\xef\xbf\xbd' "$scratch/console" || { cat "$scratch/console"; fail "the console shows replacement characters"; }

# The help names this system's ports.
kp2ctl "help" 0 --help
expect out '^  kp2ctl --port COM3 backup site-a\.kp2$'
! grep -q '/dev/' "$scratch/out" || fail "kp2ctl.exe --help names Linux ports: $(grep '/dev/' "$scratch/out")"

# The backup is the handle's memory up to the end of its journal, and only
# erased memory follows there.
kp2ctl "backup" 0 --port COM7 backup "$(win "$scratch/backup.kp2")"
size=$(stat -c %s "$scratch/backup.kp2")
cmp -n "$size" "$scratch/backup.kp2" "$scratch/demo.bin" || fail "the backup differs from the handle's memory"
[ -z "$(tail -c +$((size + 1)) "$scratch/demo.bin" | tr -d '\377')" ] \
  || fail "the backup stopped at $size bytes, before the end of the journal"
# To standard output the file goes byte for byte (its line feed bytes stay
# alone), while the message beside it ends in CR LF.
timeout 300 wine "$programs/kp2ctl.exe" --port COM7 backup - >"$scratch/stdout.kp2" 2>"$scratch/err.crlf" \
  || fail "kp2ctl.exe backup - failed: $(cat "$scratch/err.crlf")"
cmp "$scratch/stdout.kp2" "$scratch/backup.kp2" || fail "the backup written to standard output differs from the file"
crlf err
# A path given with '/' (as Qt and many tools write them) is named as
# Windows writes it.
slashed=$(win "$scratch/slashed.kp2")
kp2ctl "backup to a path with /" 0 --port COM7 backup "${slashed//\\//}"
grep -qxF "Saved $size bytes of the handle's memory to $slashed" "$scratch/out" \
  || { cat "$scratch/out"; fail "kp2ctl backup does not name $slashed as Windows writes it"; }
kp2ctl "no such folder" 1 --port COM7 backup "C:/нет такой папки/x.kp2"
grep -qF 'C:\нет такой папки' "$scratch/err" || { cat "$scratch/err"; fail "the missing folder is not named with backslashes"; }

# Arguments in Cyrillic arrive whole. The backup kept before the write goes
# to the user's local application data in the profile folder with the
# Russian name, is named after the handle's Russian text, and is the user's
# alone (and usable by the user: the write depends on it).
kp2ctl "settings set" 0 --port COM7 settings set access-mode "PIN и UID"
expect out '^Wrote 1 change to the handle on COM7 and read it back: access-mode PIN и UID$'
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}'
expect out "^Backup of what the handle held: C:\\\\users\\\\$windows_user\\\\AppData\\\\Local\\\\kp2-config\\\\backups\\\\backup_Дверь 7_$stamp\\.kp2\$"
backup=$(sed -n 's/^Backup of what the handle held: //p' "$scratch/out")
kept=$WINEPREFIX/drive_c/users/$windows_user/AppData/Local/kp2-config/backups/${backup##*\\}
[ "$(stat -c %s "$kept" 2>/dev/null)" = 4096 ] || fail "no backup of 4096 bytes at $kept ($backup)"
# (wine gives the account's rights to the file's owner and group, the
# account's own group; others get nothing)
for made in "$kept" "$(dirname "$kept")" "$(dirname "$(dirname "$kept")")"; do
  mode=$(stat -c %a "$made")
  [ "$(stat -c %u "$made")" = "$(id -u)" ] && [ "${mode:0:1}" -ge 6 ] && [ "${mode: -1}" = 0 ] \
    || fail "$made has mode $mode and owner $(stat -c %U "$made"): not the user's alone"
done
kp2ctl "backups" 0 backups
grep -F "  $backup" "$scratch/out" | grep -q '  Дверь 7 ' \
  || { cat "$scratch/out"; fail "kp2ctl backups does not list $backup under Дверь 7"; }

# A restore writes settings and users back (every block read back by
# kp2ctl); the handle then holds them, and its journal as it was.
cp "$scratch/demo.bin" "$scratch/restore.kp2"
printf '\x04\xa1\xb2\xc3\xd4\xe5\xf6\xff\xff\xff\x01\x02\x03\x04\xff\xff' \
  | dd of="$scratch/restore.kp2" bs=1 seek=$((16 + 16 * 200)) conv=notrunc status=none
kp2ctl "restore" 0 --port COM7 restore "$(win "$scratch/restore.kp2")"
expect out '^Wrote 2 changes to the handle on COM7 and read them back: the settings and users of '
expect out '^  users added: 201$'

kp2ctl "silent port" 1 --port COM12 info
expect err '^kp2ctl: handle not answering on COM12'
crlf err
kp2ctl "missing port" 1 --port COM199 info
expect err '^kp2ctl: no such port: COM199$'

wineserver -k
stop_sim com7
cmp "$scratch/com7.bin" "$scratch/restore.kp2" || fail "after the restore the handle's memory differs from the file"
echo "wine: kp2ctl.exe: ports, info, console, help, backup (to a file, to standard output, to a path with /), settings set with its backup, backups, restore, silent and missing ports, CR LF on both streams ($(( $(date +%s) - begin )) s)"

# The site commands: a site file in a folder with a Cyrillic name, a handle
# on COM7 (anew, its custom text Cyrillic) recognised as a door, its visit,
# the second visit that changes nothing, status and audit (CSV, and a workbook
# in the Cyrillic folder under a Cyrillic name).
site_checks() {
  local begin dir site
  begin=$(date +%s)
  dir=$scratch/Объект
  mkdir -p "$dir"
  site=$(win "$dir/office.kp2site")
  start_sim com7 --memory "$scratch/demo.bin" --text "Склад 3"
  kp2ctl "site init" 0 site init "$site"
  kp2ctl "site door add" 0 --site "$site" site door add "Склад 3"
  kp2ctl "site door add" 0 --site "$site" site door add "Офис"
  kp2ctl "site person add" 0 --site "$site" site person add "Иванов И." --pin 97531 --all-doors
  kp2ctl "site sync with drift" 1 --site "$site" --port COM7 site sync
  expect err 'users on the handle the site did not put there'
  kp2ctl "site sync --adopt" 0 --site "$site" --port COM7 site sync --adopt --yes
  expect out '^Склад 3: 1 user added, [0-9]+ users adopted, .*backup C:\\users\\'
  kp2ctl "site sync again" 0 --site "$site" --port COM7 site sync
  expect out '^Склад 3: up to date, no new events, clock set$'
  kp2ctl "site status" 0 --site "$site" site status
  expect out '^Склад 3: up to date; [0-9]+ events collected$'
  expect out '^Офис: never visited; 0 events collected$'
  kp2ctl "site audit" 0 --site "$site" site audit --event user --csv "$(win "$dir/audit.csv")"
  # As a Russian Excel opens it: a byte-order mark, ';' between fields, CR LF.
  [ "$(head -n1 "$dir/audit.csv")" = $'\xef\xbb\xbftime;door;event;person;card;entry;note\r' ] ||
    fail "the audit CSV has no header as Excel reads it: $(head -n1 "$dir/audit.csv" | od -c | head -2)"
  grep -q ';Склад 3;Пользователь ' "$dir/audit.csv" || fail "the audit CSV holds no user events"
  kp2ctl "site audit --xlsx" 0 --site "$site" site audit --event user --xlsx "$(win "$dir/аудит.xlsx")"
  expect out '^Saved [1-9][0-9]* events to '
  [ "$(head -c 4 "$dir/аудит.xlsx" | od -An -tx1 | tr -d ' \n')" = 504b0304 ] || fail "the audit workbook is no zip"
  [ -z "$(find "$dir" -name '.kp2-*')" ] || fail "the audit workbook left temporary files: $(ls -a "$dir")"
  wineserver -k
  stop_sim com7
  echo "wine: kp2ctl.exe site: a Cyrillic site folder, a door recognised, drift adopted, the visit again, status, audit as CSV and workbook ($(( $(date +%s) - begin )) s)"
}
site_checks

# The installer, silent, as a Russian Windows runs it (wine in a Russian
# locale, made here): the programs, their Start-menu entries named in
# Russian, and kp2ctl on the user's own PATH when asked (/PATH), beside a
# folder the user had there; then the uninstaller (kept waiting in place
# with _?=) takes all of it away again and leaves the user's folder. Run
# again in the default locale without /PATH: the entries in English, PATH
# untouched.
begin=$(date +%s)
mkdir -p "$scratch/locale"
localedef -i ru_RU -f UTF-8 "$scratch/locale/ru_RU.UTF-8" >/dev/null 2>&1 || [ -f "$scratch/locale/ru_RU.UTF-8/LC_CTYPE" ] \
  || fail "cannot make the Russian locale for the installer (localedef, the locales package)"
# (the folders of the user's profile, named here: cmd shows Russian names in
# its code page)
profile=$WINEPREFIX/drive_c/users/$windows_user
folder="C:\\users\\$windows_user\\AppData\\Local\\Programs\\kp2-config"
installed=$profile/AppData/Local/Programs/kp2-config
menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/kp2-config"
# user_path: the user's PATH as stored (letters beyond ASCII, which reg
# writes in the console's code page, as '?').
user_path() {
  wine reg query 'HKCU\Environment' /v Path 2>/dev/null | tr -d '\r' | LC_ALL=C tr '\200-\377' '?' \
    | sed -n -E 's/^ +Path +REG_EXPAND_SZ +//p'
}
program_folder='C:\\users\\[^\\]+\\AppData\\Local\\Programs\\kp2-config'
# entries NAME...: the Start-menu folder holds exactly these entries.
entries() {
  local want have
  want=$(printf '%s.lnk\n' "$@" | sort)
  have=$(ls "$menu" 2>/dev/null | sort)
  [ "$want" = "$have" ] || fail "the Start menu holds: $(echo $have), not: $(echo $want)"
}
uninstall() {
  timeout 300 wine "$folder\uninstall.exe" /S "_?=$folder" || fail "the uninstaller failed"
  [ ! -e "$installed/kp2ctl.exe" ] && [ ! -e "$menu" ] || fail "the uninstaller left the programs or the Start menu"
}
window_entries=()
[ ! -f "$window" ] || window_entries+=("kp2-config — настройка ручки")
[ ! -f "$programs/kp2-config-demo.exe" ] || window_entries+=("kp2-config — демо без ручки")
wine reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d 'C:\Tools' /f >/dev/null 2>&1 || fail "cannot set the user's PATH"
LOCPATH=$scratch/locale LC_ALL=ru_RU.UTF-8 timeout 300 wine "$programs/setup.exe" /S /PATH || fail "the installer failed"
[ -f "$installed/kp2ctl.exe" ] && [ -f "$installed/uninstall.exe" ] || fail "the installer left no programs in $folder"
entries "${window_entries[@]}" "kp2ctl — командная строка" "Прочтите меня (README)" "Удалить kp2-config"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\kp2-config' >/dev/null 2>&1 \
  || fail "the installer did not list kp2-config among the installed programs"
user_path | grep -qE "^C:\\\\Tools;$program_folder\$" \
  || fail "the installer did not put its folder on the user's PATH after C:\\Tools: $(user_path)"
# A command prompt opened afterwards finds kp2ctl in any folder.
wineserver -k
(cd "$scratch" && timeout 300 wine cmd /c "kp2ctl --help") >"$scratch/out.crlf" 2>&1 || fail "kp2ctl is not on PATH"
tr -d '\r' <"$scratch/out.crlf" >"$scratch/out"
expect out '^  kp2ctl --port COM3 backup site-a\.kp2$'
uninstall
user_path | grep -qxF 'C:\Tools' || fail "the uninstaller did not leave C:\\Tools alone on PATH: $(user_path)"
timeout 300 wine "$programs/setup.exe" /S || fail "the installer failed"
window_entries=()
[ ! -f "$window" ] || window_entries+=("kp2-config — handle configuration")
[ ! -f "$programs/kp2-config-demo.exe" ] || window_entries+=("kp2-config — demo without a handle")
entries "${window_entries[@]}" "kp2ctl — command line" "README" "Uninstall kp2-config"
user_path | grep -qxF 'C:\Tools' || fail "the installer changed PATH without /PATH: $(user_path)"
uninstall
echo "wine: installer: installs kp2ctl.exe with its Start-menu entries in Russian and on PATH when asked, in English and off PATH otherwise, uninstalls them ($(( $(date +%s) - begin )) s)"

# The window: its own tests on Qt's offscreen platform (the start-up scan, a
# read behind the wait box, an upload whose backup goes under Russian names,
# a site in a folder with a Russian name that syncs the handle from its tab),
# then the program itself on the virtual display, where only what needs no
# input is checked: it is found by its title, and its start-up scan finds
# the handle on COM5 (the first port by number that answers).
# KP2_WINE_WINDOW_RUNS=N runs these N times (to show they hold steady).
window_checks() {
  run_tests kp2_ui_tests.exe
  local begin
  begin=$(date +%s)
  wine "$window" >"$scratch/window.out" 2>"$scratch/window.err" &
  window_pid=$!
  wait_for "window titled \"$title\"" 120 xdotool search --name "^$title\$"
  wait_for "start-up scan finding the handle on COM5" 120 grep -q "found handle on port COM5" "$scratch/window.out"
  kill "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  echo "wine: kp2-config.exe: title, handle found on COM5 ($(( $(date +%s) - begin )) s)"
}
# wait_for WHAT SECONDS COMMAND...: until the command succeeds, while the
# window runs.
wait_for() {
  local what=$1 limit=$(( $2 * 10 )) waited=0
  shift 2
  until "$@" >/dev/null 2>&1; do
    kill -0 "$window_pid" 2>/dev/null || { cat "$scratch/window.err"; fail "kp2-config.exe ended before $what"; }
    [ $waited -lt $limit ] || { tr -d '\r' <"$scratch/window.out" | head -20; fail "no $what"; }
    sleep 0.1
    waited=$((waited + 1))
  done
}
if [ -f "$window" ]; then
  for run in $(seq "${KP2_WINE_WINDOW_RUNS:-1}"); do
    [ "${KP2_WINE_WINDOW_RUNS:-1}" = 1 ] || echo "wine: window checks, run $run of $KP2_WINE_WINDOW_RUNS"
    window_checks
  done

  # The demo: its three simulated handles on named pipes, the first read
  # through the window, each tab saved as a picture; then the demo site (in
  # a temporary folder under the profile with the Russian name) and two of
  # its doors synchronised, its sections saved too.
  begin=$(date +%s)
  mkdir -p "$scratch/shots"
  timeout 300 wine "$programs/kp2-config-demo.exe" --screenshot-dir "$(win "$scratch/shots")" \
    >"$scratch/demo.out" 2>&1 || { tr -d '\r' <"$scratch/demo.out" | tail -5; fail "kp2-config-demo.exe failed"; }
  for shot in journal users settings site-doors site-people site-audit; do
    [ -s "$scratch/shots/$shot.png" ] || fail "kp2-config-demo.exe saved no $shot.png"
  done
  # The backups of its visits stay apart from the user's: in the backups
  # folder's own "demo" folder, never listed among them.
  demo_backups=$profile/AppData/Local/kp2-config/backups/demo
  [ -n "$(ls -A "$demo_backups" 2>/dev/null)" ] || fail "the demo kept no backups in $demo_backups"
  kp2ctl "backups after the demo" 0 backups
  ! grep -q 'Демо' "$scratch/out" || { cat "$scratch/out"; fail "kp2ctl backups lists the demo's backups"; }
  echo "wine: kp2-config-demo.exe: a demo handle read, each tab shown, the demo site's doors synchronised, its backups kept apart ($(( $(date +%s) - begin )) s)"
else
  echo "wine: kp2-config.exe: skipped, no Qt for Windows in the cache; bash scripts/build-qt-windows.sh builds it (once), then bash scripts/windows.sh"
fi

echo "wine: all Windows checks passed as $windows_user in $(( $(date +%s) - started )) s"
