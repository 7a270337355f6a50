#!/usr/bin/env bash
# Repeats the real-time tests inside one process under the sanitizers, for a duration or a number
# of iterations.  See --help.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/soak.sh [options]

Runs the real-time and stress tests (the tests whose names contain "RealTime" or "Stress") over
and over inside one process per test binary and preset (--gtest_repeat), where faults of
teardown and of lifetimes show that fresh processes never see.  Progress goes to stderr; the
output of every failing process is kept.

Options:
  --minutes M       repeat for M minutes (default 60); every process runs the whole time
  --repeat N        repeat N times instead (what CI runs)
  --presets LIST    comma-separated presets (default asan,tsan)
  --filter F        gtest filter of the tests to repeat (default '*RealTime*:*Stress*')
  --binaries LIST   comma-separated test binaries to run (e.g. platform_tests; default: every
                    binary with matching tests)
  --split K         K processes per binary and preset, each repeating its share (default 1):
                    the real-time tests mostly wait, so several processes share a core well
  --jobs N          processes at a time with --repeat (default: all); with --minutes every
                    process runs at once
  --no-build        use the binaries as they are built
  --logs DIR        keep the output of failing processes in DIR (default: a new directory in /tmp)
  -h, --help        this text

Exit status: 0 no failure, 1 a test failed or a sanitizer reported, 2 bad usage or a build failure.

Examples: scripts/soak.sh --minutes 60
          scripts/soak.sh --presets asan --repeat 300
EOF
}

die() {
  echo "soak.sh: $*" >&2
  exit 2
}

minutes=60
repeat=""
presets="asan,tsan"
filter='*RealTime*:*Stress*'
jobs=0
split=1
build=1
logs=""
binaries=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=${2:?}; repeat=""; shift 2 ;;
    --repeat) repeat=${2:?}; shift 2 ;;
    --presets) presets=${2:?}; shift 2 ;;
    --filter) filter=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --split) split=${2:?}; shift 2 ;;
    --binaries) binaries=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    --logs) logs=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
[ -z "$repeat" ] || [[ "$repeat" =~ ^[1-9][0-9]*$ ]] || die "--repeat wants a positive number"
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || die "--minutes wants a positive number"
[[ "$jobs" =~ ^[0-9]+$ ]] || die "--jobs wants a number"
[[ "$split" =~ ^[1-9][0-9]*$ ]] || die "--split wants a positive number"

cd "$(dirname "$0")/.."
root=$(pwd)
IFS=',' read -r -a preset_list <<<"$presets"
for p in "${preset_list[@]}"; do
  if [ "$build" -eq 1 ]; then
    echo "soak.sh: building preset $p" >&2
    { cmake --preset "$p" >/dev/null && cmake --build --preset "$p" -j "$(nproc)" >/dev/null; } ||
      die "build of preset $p failed"
  fi
  [ -d "$root/build/$p/tests" ] || die "no test binaries in build/$p/tests (build the preset first)"
done
if [ -n "$logs" ]; then
  mkdir -p "$logs"
else
  logs=$(mktemp -d /tmp/vortcom-soak.XXXXXX)
fi

# The processes: each binary of each preset that has tests matching the filter.
declare -a runs=()
for p in "${preset_list[@]}"; do
  for bin in "$root/build/$p/tests"/*_tests "$root/build/$p/tests"/*/*_tests; do
    [ -x "$bin" ] || continue
    if [ -n "$binaries" ] && [[ ",$binaries," != *",$(basename "$bin"),"* ]]; then continue; fi
    "$bin" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null | grep -q '^  ' || continue
    for ((k = 1; k <= split; k++)); do runs+=("$p/${bin#"$root/build/$p/tests/"}#$k"); done
  done
done
[ ${#runs[@]} -gt 0 ] || die "no test matches '$filter'"

# Sanitizers stop at their first report, with the report on stderr and a failing exit status.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

work=$(mktemp -d /tmp/vortcom-soak-work.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One process: the filter repeated `count` times (-1: until the time limit `limit` seconds).
# Writes "<run> <iterations> <status>" to the result file; keeps the log when it failed.
soak_one() {
  local run=$1 count=$2 limit=$3
  local log="$work/${run//[\/#]/.}.log"
  local bin="$root/build/${run%%/*}/tests/${run#*/}"
  bin=${bin%#*}
  local rc=0
  if [ "$limit" -gt 0 ]; then
    timeout --signal=TERM "$limit" "$bin" --gtest_filter="$filter" --gtest_repeat="$count" \
      --gtest_brief=1 --gtest_color=no >"$log" 2>&1 || rc=$?
  else
    "$bin" --gtest_filter="$filter" --gtest_repeat="$count" --gtest_brief=1 \
      --gtest_color=no >"$log" 2>&1 || rc=$?
  fi
  local iterations failed=0
  iterations=$(grep -c '^\[==========\] .* ran\.' "$log" || true)
  # Stopped by the time limit (status 124) is the normal end of a timed run.
  if [ "$rc" -ne 0 ] && { [ "$limit" -eq 0 ] || [ "$rc" -ne 124 ]; }; then failed=1; fi
  grep -qE '^\[  FAILED  \]|ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|verifier: ' "$log" &&
    failed=1
  if [ "$failed" -eq 1 ]; then
    cp "$log" "$logs/"
    echo "$run $iterations failed(status $rc) $logs/$(basename "$log")" >>"$work/results"
  else
    echo "$run $iterations ok" >>"$work/results"
  fi
}
export -f soak_one
export root filter work logs
: >"$work/results"

start=$(date +%s)
if [ -n "$repeat" ]; then
  [ "$jobs" -gt 0 ] || jobs=${#runs[@]}
  echo "soak.sh: ${#runs[@]} processes (${runs[*]}), $(((repeat + split - 1) / split)) iterations each," \
    "$jobs at a time" >&2
  limit=0
  count=$(((repeat + split - 1) / split))
else
  echo "soak.sh: ${#runs[@]} processes (${runs[*]}), $minutes min each, all at once" >&2
  limit=$((minutes * 60))
  count=-1
  jobs=${#runs[@]}
fi
(
  while sleep 30; do
    n=0
    for f in "$work"/*.log; do
      [ -e "$f" ] || continue
      n=$((n + $(grep -c '^\[==========\] .* ran\.' "$f" || true)))
    done
    fails=$(grep -c 'failed' "$work/results" || true)
    echo "soak.sh: $(($(date +%s) - start)) s, $n iterations so far, $(wc -l <"$work/results")/${#runs[@]} processes done, $fails failed" >&2
  done
) &
monitor=$!
printf '%s\n' "${runs[@]}" | xargs -d '\n' -P "$jobs" -I{} bash -c 'soak_one "$1" "$2" "$3"' _ {} "$count" "$limit" ||
  true
kill "$monitor" 2>/dev/null || true
wait "$monitor" 2>/dev/null || true

elapsed=$(($(date +%s) - start))
status=0
{
  echo "soak.sh: done in $elapsed s:"
  while read -r run iterations result rest; do
    echo "  $run: $iterations iterations, $result ${rest:-}"
    [ "$result" = ok ] || status=1
  done <"$work/results"
  [ "$(wc -l <"$work/results")" -eq ${#runs[@]} ] || {
    echo "soak.sh: some processes did not report"
    status=1
  }
} >&2
[ -n "$(ls -A "$logs" 2>/dev/null)" ] || rmdir "$logs" 2>/dev/null || true
exit "$status"
