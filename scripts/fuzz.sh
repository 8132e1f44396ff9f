#!/usr/bin/env bash
# Runs every fuzz target of fuzz/ (libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer), two at a time.
#
#   bash scripts/fuzz.sh [SECONDS]       each target SECONDS (default 600) from its
#                                        corpus; new inputs that reach new code are
#                                        merged into fuzz/corpus/<target>/
#   bash scripts/fuzz.sh --ci [SECONDS]  each target SECONDS (default 10) from the
#                                        seed corpus, which stays as it is (CI)
#   bash scripts/fuzz.sh --runs N [SECONDS]  each target until N executions (or
#                                        SECONDS, when given, have passed)
#   bash scripts/fuzz.sh ... TARGET...   only the targets named (fuzz_image, ...)
#
# KP2_FUZZ_JOBS sets how many targets run at once (default: the cores).
# A finding (a crash, a sanitizer report, a broken property, a hang) fails
# the run; the input is kept in the findings folder the message names, and
# the message tells how to run it again. The build folder is build-fuzz/
# (KP2_FUZZ_BUILD names another), built with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/build-env.sh

ci=0
seconds=""
runs=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) ci=1 ;;
    --runs) runs=$2; shift ;;
    [0-9]*) seconds=$1 ;;
    fuzz_*) targets+=("$1") ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$seconds" ] && [ -z "$runs" ]; then
  seconds=$([ $ci = 1 ] && echo 10 || echo 600)
fi

build=${KP2_FUZZ_BUILD:-build-fuzz}
case "$build" in /*) ;; *) build=$root/$build ;; esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset sanitize -B "$build" >/dev/null
fi
nice -n 10 cmake --build "$build" --target fuzz_targets

if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# The inputs of the memory images and files may be as long as the handle's memory.
max_len() {
  case "$1" in
    fuzz_image) echo 32768 ;;
    fuzz_files) echo 32769 ;;
    fuzz_users_csv) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

findings=$build/fuzz-findings
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kp2-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# run TARGET: one target; its log in $scratch/TARGET.log, its result in
# $scratch/TARGET.result ("ok RUNS" or "found FILE").
run() {
  local target=$1 work=$scratch/$1
  mkdir -p "$work/corpus" "$findings/$target"
  rm -f "$findings/$target"/*
  local limit=()
  [ -z "$seconds" ] || limit+=(-max_total_time="$seconds")
  [ -z "$runs" ] || limit+=(-runs="$runs")
  local status=0
  # Working corpus first (new inputs go there), then the seeds.
  nice -n 10 "$build/fuzz/$target" "${limit[@]}" -max_len="$(max_len "$target")" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target/" \
    "$work/corpus" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1 || status=$?
  local found
  found=$(find "$findings/$target" -type f | head -n1)
  if [ $status -ne 0 ] || [ -n "$found" ]; then
    echo "found ${found:-nothing-kept}" >"$scratch/$target.result"
    return
  fi
  echo "ok $(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")" >"$scratch/$target.result"
  if [ $ci = 0 ]; then
    # The corpus keeps its inputs (the named seeds among them) and gains the
    # new inputs that reach code none of them reaches.
    "$build/fuzz/$target" -merge=1 -max_len="$(max_len "$target")" "fuzz/corpus/$target" \
      "$work/corpus" >"$scratch/$target.merge.log" 2>&1
  fi
}

started=$(date +%s)
jobs_at_once=${KP2_FUZZ_JOBS:-$(nproc)}
pids=()
for target in "${targets[@]}"; do
  [ -x "$build/fuzz/$target" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
  run "$target" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n || true; done
done
wait

failed=0
for target in "${targets[@]}"; do
  read -r outcome detail <"$scratch/$target.result" || { outcome=found; detail=nothing-kept; }
  if [ "$outcome" = ok ]; then
    echo "fuzz: $target: $detail executions, no finding"
  else
    failed=1
    echo "fuzz: $target FOUND A FAULT; the input is kept in $findings/$target/" >&2
    grep -E -A12 'property broken|ERROR: |runtime error|SUMMARY|deadly signal|timeout' "$scratch/$target.log" \
      | head -40 >&2 || tail -30 "$scratch/$target.log" >&2
    [ "$detail" = nothing-kept ] || echo "fuzz: run it again with: $build/fuzz/$target $detail" >&2
  fi
done
echo "fuzz: ${#targets[@]} targets in $(( $(date +%s) - started )) s"
exit $failed
