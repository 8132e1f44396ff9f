#!/usr/bin/env bash
# The manual pages and the bash completion against the programs' own help:
# every command, subcommand and option that kp2ctl's help lists is completed
# and documented, "settings set" completes and documents the values the help
# names, and the manual page of each other program names every option of its
# --help. A command or option added without the others fails here.
#
#   docs_test.sh MAN_DIR COMPLETION KP2CTL [PROGRAM...]
#
# MAN_DIR holds the pages' sources, PROGRAM.1.in.
set -uo pipefail
man_dir=$1 completion=$2 kp2ctl=$3
shift 3
others=("$@")
man_source=$man_dir/kp2ctl.1.in
export LC_ALL=C.UTF-8

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# --- kp2ctl's help --------------------------------------------------------

# Lines of one section ("Options:", "Subcommands:") of a help text.
section() {
    awk -v name="$1" '$0 == name { on = 1; next } on && /^$/ { exit } on { print }'
}
# The first word of each line of a section: command names.
section_names() {
    section "$1" | awk '{ print $1 }'
}
# The options of a section, "-y,--yes" as "-y" and "--yes".
section_options() {
    section "Options:" | awk '{ print $1 }' | tr ',' '\n'
}

# kp2ctl's help of a command path, asked once (learn_help in this shell;
# help_of then answers from memory in subshells too).
declare -A helps
learn_help() {
    local key="kp2ctl $*" text
    [[ -n ${helps[$key]+set} ]] && return
    if (($# == 0)); then text=$("$kp2ctl" --help); else text=$("$kp2ctl" help "$@"); fi ||
        { echo "FAIL: kp2ctl help $key"; exit 1; }
    helps[$key]=$text
}
help_of() {
    learn_help "$@"
    printf '%s\n' "${helps[kp2ctl $*]}"
}

learn_help
top_help=$(help_of)
mapfile -t commands < <(section_names "Subcommands:" <<<"$top_help")
((${#commands[@]} >= 10)) || { echo "FAIL: kp2ctl --help lists ${#commands[@]} commands: ${commands[*]}"; exit 1; }

# Every command path: "ports", ..., "users import", "settings set", "clock sync".
paths=()
for command in "${commands[@]}"; do
    [[ $command == help ]] && continue
    paths+=("$command")
    learn_help "$command"
    mapfile -t subs < <(help_of "$command" | section_names "Subcommands:")
    for sub in "${subs[@]}"; do
        paths+=("$command $sub")
        learn_help "$command" "$sub"
    done
done

# --- the completion ---------------------------------------------------------

# shellcheck source=/dev/null
source "$completion"

# What the completion offers after "kp2ctl WORD...", the last word being the
# one under completion; quoted offers unquoted, one a line.
offers() {
    COMP_WORDS=(kp2ctl "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _kp2ctl
    local offer
    for offer in "${COMPREPLY[@]}"; do
        eval "printf '%s\n' $offer"
    done
}
offered() {
    local wanted=$1
    shift
    local all
    all=$(offers "$@")
    grep -qxF -- "$wanted" <<<"$all"
}

for command in "${commands[@]}"; do
    offered "$command" '' || fail "completion: 'kp2ctl ' does not offer $command"
    [[ $command == help ]] || offered "$command" help '' || fail "completion: 'kp2ctl help ' does not offer $command"
done
while IFS= read -r option; do
    offered "$option" - || fail "completion: 'kp2ctl -' does not offer $option"
done < <(section_options <<<"$top_help")
for path in "${paths[@]}"; do
    read -ra words <<<"$path"
    if ((${#words[@]} == 2)); then
        offered "${words[1]}" "${words[0]}" '' || fail "completion: 'kp2ctl ${words[0]} ' does not offer ${words[1]}"
        offered "${words[1]}" help "${words[0]}" '' ||
            fail "completion: 'kp2ctl help ${words[0]} ' does not offer ${words[1]}"
    fi
    while IFS= read -r option; do
        offered "$option" "${words[@]}" - || fail "completion: 'kp2ctl $path -' does not offer $option"
    done < <(help_of "${words[@]}" | section_options)
done

# "settings set": the names, and for each the values the help lists as
# "  name   0 first, 1 second, ...".
set_help=$(help_of settings set)
mapfile -t value_lines < <(grep -E '^  [a-z]+(-[a-z]+)+ +0 ' <<<"$set_help")
((${#value_lines[@]} >= 4)) || fail "kp2ctl help settings set lists ${#value_lines[@]} settings with values"
for line in "${value_lines[@]}"; do
    read -r name list <<<"$line"
    offered "$name" settings set '' || fail "completion: 'kp2ctl settings set ' does not offer $name"
    wanted=$(sed -E 's/(^|, )[0-9]+ /\n/g' <<<"$list" | sed '/^$/d' | sort)
    got=$(offers settings set "$name" '' | sort)
    [[ $got == "$wanted" ]] || fail "completion: values of $name: got [${got//$'\n'/|}], help lists [${wanted//$'\n'/|}]"
done
offered admin-pin settings set '' || fail "completion: 'kp2ctl settings set ' does not offer admin-pin"

# Ports after --port: the serial devices that exist, in any form of the option.
ports=$(mktemp -d)
trap 'rm -rf "$ports"' EXIT
touch "$ports/ttyUSB0" "$ports/ttyUSB1" "$ports/ttyACM0" "$ports/ttyS0" "$ports/other"
_kp2ctl_port_patterns=("$ports/ttyUSB*" "$ports/ttyACM*" "$ports/ttyS*")
expected=$(printf '%s\n' "$ports/ttyUSB0" "$ports/ttyUSB1" "$ports/ttyACM0" "$ports/ttyS0")
for form in "--port" "-p" "info --port" "users import --port"; do
    read -ra words <<<"$form"
    got=$(offers "${words[@]}" '')
    [[ $got == "$expected" ]] || fail "completion: ports after '$form': got [${got//$'\n'/|}]"
done
got=$(offers --port = "$ports/ttyU")
[[ $got == "$ports/ttyUSB0"$'\n'"$ports/ttyUSB1" ]] || fail "completion: ports after '--port=': got [${got//$'\n'/|}]"
# A name outside the patterns is completed as a file.
offered "$ports/other" --port "$ports/ot" || fail "completion: '--port $ports/ot' does not offer $ports/other"

# --- the manual page --------------------------------------------------------

# The source as text: \- as -, no font changes.
man_text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$man_source")
for path in "${paths[@]}"; do
    grep -qE "^\.(B|BI|BR) \"?${path}( |\"|$)" <<<"$man_text" ||
        fail "manual page: no entry for 'kp2ctl $path'"
done
for words in "" "${paths[@]}"; do
    read -ra words <<<"$words"
    while IFS= read -r option; do
        grep -qE -- "(^|[ \"(])${option}([ ,\")]|$)" <<<"$man_text" ||
            fail "manual page: no ${option} (of 'kp2ctl ${words[*]}')"
    done < <(help_of "${words[@]}" | section_options)
done
for line in "${value_lines[@]}"; do
    read -r name list <<<"$line"
    grep -qxF "$list" <<<"$man_text" || fail "manual page: values of $name are not \"$list\""
done

# The other programs: each option of their --help in their manual page.
for program in "${others[@]}"; do
    name=$(basename "$program")
    page=$man_dir/$name.1.in
    [[ -f $page ]] || { fail "no manual page $page"; continue; }
    text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
    usage=$(QT_QPA_PLATFORM=offscreen "$program" --help 2>&1) || { fail "$name --help: $usage"; continue; }
    mapfile -t options < <(grep -oE '^  --[a-z][a-z-]*' <<<"$usage" | sed 's/^ *//')
    ((${#options[@]} >= 1)) || fail "$name --help lists no options"
    for option in "${options[@]}"; do
        grep -qE -- "(^|[ \"(])${option}([ ,\")]|$)" <<<"$text" || fail "manual page of $name: no $option"
    done
done

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "kp2ctl's manual page and completion cover ${#commands[@]} commands and ${#paths[@]} command paths;" \
    "the manual pages of ${#others[@]} other programs cover their options"
