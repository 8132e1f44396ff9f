#!/usr/bin/env bash
# The Debian package as an installer gets it: built by CPack from this build
# tree, its control fields and files checked, unpacked into a scratch root and
# its programs run from there (kp2ctl against a simulated handle), its menu
# entry validated, its post-install note shown, and the whole checked by
# lintian.
#
#   deb_test.sh BUILD_DIR VERSION KP2_SIM
#
# lintian's checks of build flags (hardening-*) are left to scripts/package.sh,
# which builds with Debian's flags; this tree is the test build.
set -uo pipefail
build=$1 version=$2 sim=$3
export LC_ALL=C.UTF-8

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*"
    exit 1
}

for tool in cpack dpkg-deb desktop-file-validate lintian man; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kp2-deb-test.XXXXXX")
sim_pid=""
cleanup() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- the package ------------------------------------------------------------

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log"
    die "cpack -G DEB failed"
}
arch=$(dpkg --print-architecture)
deb=$scratch/out/kp2-config_${version}_${arch}.deb
[[ -f $deb ]] || die "no $(basename "$deb"); cpack wrote: $(ls "$scratch/out")"
echo "built $(basename "$deb"), $(stat -c %s "$deb") bytes"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kp2-config ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), the project's is $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: '$(field Maintainer)'"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
# Computed from the programs' shared libraries (the names may carry t64).
depends=$(field Depends)
for library in libc6 'libstdc\+\+6' libserialport0 libxlsxwriter4 libqt6core6 libqt6gui6 libqt6widgets6; do
    [[ $depends =~ (^|, )${library}(t64)?( |,|$) ]] || fail "Depends has no $library: $depends"
done
[[ $(field Recommends) == *qt6-translations-l10n* ]] || fail "Recommends: $(field Recommends)"

# Every file belongs to root, and these are the files.
listing=$(dpkg-deb -c "$deb")
grep -v ' root/root ' <<<"$listing" && fail "files not owned by root/root (above)"
files=$(awk '{ print substr($6, 2) }' <<<"$listing" | grep -v '/$')
programs="kp2-config kp2-config-demo kp2ctl kp2-sim"
[[ $(grep '^/usr/bin/' <<<"$files" | sort | tr '\n' ' ') == "/usr/bin/kp2-config /usr/bin/kp2-config-demo /usr/bin/kp2-sim /usr/bin/kp2ctl " ]] ||
    fail "programs in /usr/bin: $(grep '^/usr/bin/' <<<"$files" | tr '\n' ' ')"
expected=(
    /usr/share/applications/kp2-config.desktop
    /usr/share/bash-completion/completions/kp2ctl
    /usr/share/doc/kp2-config/README.md
    /usr/share/doc/kp2-config/copyright
    /usr/share/doc/kp2-config/changelog.gz
    /usr/share/icons/hicolor/48x48/apps/kp2-config.png
    /usr/share/icons/hicolor/256x256/apps/kp2-config.png
)
for program in $programs; do
    expected+=("/usr/share/man/man1/$program.1.gz")
done
for file in "${expected[@]}"; do
    grep -qxF "$file" <<<"$files" || fail "the package has no $file"
done

# --- installed into a scratch root ------------------------------------------

root=$scratch/root
dpkg -x "$deb" "$root" || die "dpkg -x failed"
dpkg-deb -e "$deb" "$scratch/control" || die "dpkg-deb -e failed"
bin=$root/usr/bin

got=$("$bin/kp2ctl" --version 2>&1)
[[ $got == "kp2ctl $version" ]] || fail "kp2ctl --version: '$got'"

# kp2ctl against a simulated handle; the simulator's first line names its port.
"$sim" --text "Door 7, package test" >"$scratch/sim.out" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 600); do
    port=$(sed -n '1s/^port: //p' "$scratch/sim.out")
    [[ -n $port ]] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $port ]]; then
    fail "kp2-sim named no port: $(cat "$scratch/sim.out")"
else
    got=$("$bin/kp2ctl" --port "$port" info 2>&1)
    status=$?
    [[ $status == 0 && $got == *"Custom text: Door 7, package test"* ]] ||
        fail "kp2ctl --port $port info: status $status: $got"
fi

# The other programs start from the scratch root: their libraries are found.
got=$("$bin/kp2-sim" --help 2>&1) || fail "kp2-sim --help: $got"
for program in kp2-config kp2-config-demo; do
    got=$(QT_QPA_PLATFORM=offscreen "$bin/$program" --help 2>&1) && [[ $got == usage:* ]] ||
        fail "$program --help: $got"
done

# The menu entry: valid (hints are shown, not failed), its programs and its
# icon in the package, each icon PNG as large as its folder says.
desktop=$root/usr/share/applications/kp2-config.desktop
validation=$(desktop-file-validate "$desktop" 2>&1)
status=$?
[[ -n $validation ]] && echo "$validation"
[[ $status == 0 ]] && ! grep -qE ': (error|warning):' <<<"$validation" || fail "desktop-file-validate (above)"
while IFS= read -r program; do
    [[ -x $bin/$program ]] || fail "the menu entry runs $program, which the package lacks"
done < <(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
grep -qx 'Name\[ru\]=.*KP-2.*' "$desktop" || fail "the menu entry has no Russian name with KP-2"
icon=$(sed -n 's/^Icon=//p' "$desktop")
icons=0
for png in "$root"/usr/share/icons/hicolor/*/apps/"$icon".png; do
    [[ -f $png ]] || continue
    icons=$((icons + 1))
    folder=$(basename "$(dirname "$(dirname "$png")")")
    # The PNG header: signature, IHDR, width and height as 4-byte numbers.
    size=$(od -An -tu1 -j16 -N8 "$png" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
    [[ $size == "$folder" ]] || fail "$png is $size"
done
((icons >= 4)) || fail "$icons icon sizes of '$icon'"

# Manual pages: filled in with the version, rendered by man without a warning.
for program in $programs; do
    page=$root/usr/share/man/man1/$program.1.gz
    [[ -f $page ]] || continue
    zcat "$page" | grep -q "^\.TH .*\"kp2-config $version\"" || fail "$program.1 does not name version $version"
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man $program: $warnings"
done
zcat "$root/usr/share/doc/kp2-config/changelog.gz" | head -1 | grep -q "^kp2-config ($version) " ||
    fail "the changelog does not start with version $version"

# The completion is found by bash-completion under the command's name.
got=$(bash -c 'source "$1" && complete -p kp2ctl' _ "$root/usr/share/bash-completion/completions/kp2ctl" 2>&1)
[[ $got == "complete -F _kp2ctl kp2ctl" ]] || fail "the completion file: $got"

# The post-install note about the dialout group, at the first install.
[[ -x $scratch/control/postinst ]] || fail "postinst is not executable"
got=$(env -u SUDO_USER sh "$scratch/control/postinst" configure 2>&1)
[[ $? == 0 && $got == *'usermod -aG dialout'* ]] || fail "postinst configure: $got"

# --- lintian ----------------------------------------------------------------

# Root is how CI runs; lintian only advises against it.
lintian_output=$(lintian --fail-on error,warning --suppress-tags-from-file /dev/stdin "$deb" 2>&1 <<'TAGS'
hardening-no-bindnow
hardening-no-fortify-functions
hardening-no-relro
hardening-no-pie
TAGS
)
status=$?
[[ -n $lintian_output ]] && echo "lintian: $lintian_output"
[[ $status == 0 ]] || fail "lintian reports errors or warnings (above)"

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "kp2-config_${version}_${arch}.deb: installs, runs, validates and passes lintian"
