#!/usr/bin/env bash
# Sweeps the chaos suites over a large range of seeds on every core.  See --help.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/chaos.sh [options]

Runs every chaos suite (the test suites instantiated with the prefix "Seeds/", which take their
seeds from VORTCOM_SEEDS) over a range of seeds, split into chunks run as parallel processes.
Progress goes to stderr; the summary too, or to stdout as JSON with --json.  Each failing seed is
listed with the command that replays it alone.

Options:
  --seeds LO:HI     seeds to sweep, both included (default 1:1000000)
  --jobs N          processes at a time (default: the number of cores)
  --chunk N         seeds per process (default 10000)
  --suites LIST     comma-separated suite names or shell patterns, without the "Seeds/" prefix
                    (default: every chaos suite), e.g. --suites ChaosTest,Engine*
  --preset NAME     build preset whose test binaries run (default x64; asan and tsan work too)
  --no-build        use the binaries as they are built
  --timeout SEC     time limit of one process (default 1800)
  --logs DIR        keep the logs of failing chunks in DIR (default: a new directory in /tmp)
  --list            list the chaos suites and exit
  --json            print the summary as JSON on stdout
  -h, --help        this text

Exit status: 0 every seed passed, 1 some seed failed (or crashed, or timed out), 2 bad usage or
a build failure.

Example: scripts/chaos.sh --seeds 1:5000000 --jobs 8 --suites ChaosTest,UsbChaosTest
EOF
}

die() {
  echo "chaos.sh: $*" >&2
  exit 2
}

seeds="1:1000000"
jobs=$(nproc)
chunk=10000
suites=""
preset="x64"
build=1
timeout_s=1800
logs=""
list=0
json=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --chunk) chunk=${2:?}; shift 2 ;;
    --suites) suites=${2:?}; shift 2 ;;
    --preset) preset=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    --timeout) timeout_s=${2:?}; shift 2 ;;
    --logs) logs=${2:?}; shift 2 ;;
    --list) list=1; shift ;;
    --json) json=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
[[ "$seeds" =~ ^([0-9]+):([0-9]+)$ ]] || die "--seeds wants LO:HI, got '$seeds'"
lo=${BASH_REMATCH[1]}
hi=${BASH_REMATCH[2]}
[ "$lo" -le "$hi" ] || die "--seeds: LO must not exceed HI"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die "--jobs wants a positive number"
[[ "$chunk" =~ ^[1-9][0-9]*$ ]] || die "--chunk wants a positive number"
[[ "$timeout_s" =~ ^[1-9][0-9]*$ ]] || die "--timeout wants a positive number of seconds"

cd "$(dirname "$0")/.."
root=$(pwd)
bindir="$root/build/$preset/tests"
if [ "$build" -eq 1 ]; then
  echo "chaos.sh: building preset $preset" >&2
  { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$(nproc)" >/dev/null; } ||
    die "build of preset $preset failed"
fi
[ -d "$bindir" ] || die "no test binaries in $bindir (build the preset first)"

# The chaos suites of each binary, filtered by --suites.
IFS=',' read -r -a patterns <<<"${suites:-*}"
declare -a units_bin=() units_filter=() units_suites=()
for bin in "$bindir"/*_tests "$bindir"/*/*_tests; do
  [ -x "$bin" ] || continue
  chosen=()
  while IFS= read -r line; do
    [[ "$line" =~ ^Seeds/([A-Za-z0-9_]+)\.$ ]] || continue
    name=${BASH_REMATCH[1]}
    for p in "${patterns[@]}"; do
      # shellcheck disable=SC2053
      if [[ "$name" == $p ]]; then
        chosen+=("$name")
        break
      fi
    done
  done < <(VORTCOM_SEEDS=1:1 "$bin" --gtest_list_tests --gtest_filter='Seeds/*' 2>/dev/null)
  [ ${#chosen[@]} -gt 0 ] || continue
  filter=""
  for name in "${chosen[@]}"; do filter+="${filter:+:}Seeds/$name.*"; done
  units_bin+=("$bin")
  units_filter+=("$filter")
  units_suites+=("${chosen[*]}")
done
if [ "$list" -eq 1 ]; then
  for i in "${!units_bin[@]}"; do
    for name in ${units_suites[$i]}; do echo "$(basename "${units_bin[$i]}") $name"; done
  done
  exit 0
fi
[ ${#units_bin[@]} -gt 0 ] || die "no chaos suite matches '${suites:-*}'"

work=$(mktemp -d /tmp/vortcom-chaos.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ -n "$logs" ]; then
  mkdir -p "$logs"
else
  logs=$(mktemp -d /tmp/vortcom-chaos-logs.XXXXXX)
fi
: >"$work/progress"
: >"$work/failures"

# One chunk: the seeds a..b of one binary's chaos suites.  A failing test is recorded; a crash
# or time-out is located by running the chunk again with the test names shown, recorded, and
# the chunk goes on after the seed that stopped it.
run_chunk() {
  local bin=$1 filter=$2 a=$3 b=$4
  local log="$work/chunk.$a.$(basename "$bin").log"
  local ran=0 failed=0 rc
  while [ "$a" -le "$b" ]; do
    rc=0
    VORTCOM_SEEDS="$a:$b" timeout "$timeout_s" "$bin" --gtest_filter="$filter" --gtest_brief=1 \
      --gtest_color=no >"$log" 2>&1 || rc=$?
    local n
    n=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" | tail -1)
    if [ -n "$n" ]; then
      ran=$((ran + n))
      while IFS= read -r t; do
        echo "$bin $t" >>"$work/failures"
        failed=$((failed + 1))
      done < <(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*(.*ms)$/\1/p' "$log" | sort -u)
      [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || {
        echo "$bin (exit status $rc after all tests of seeds $a:$b ran)" >>"$work/failures"
        failed=$((failed + 1))
      }
      [ "$failed" -eq 0 ] || cp "$log" "$logs/"
      break
    fi
    # The process did not finish: find the test it stopped in.
    VORTCOM_SEEDS="$a:$b" timeout "$timeout_s" "$bin" --gtest_filter="$filter" --gtest_color=no \
      >"$log" 2>&1 || true
    local last
    last=$(awk '/^\[ RUN      \]/{t=$4} /^\[       OK \]/{t=""} END{print t}' "$log")
    cp "$log" "$logs/"
    if [[ "$last" =~ Seed([0-9]+)$ ]]; then
      local stopped=${BASH_REMATCH[1]}
      echo "$bin $last (crashed or timed out, exit status $rc)" >>"$work/failures"
      failed=$((failed + 1))
      ran=$((ran + $(grep -c '^\[       OK \]' "$log" || true) + 1))
      a=$((stopped + 1))
    else
      echo "$bin (seeds $a:$b: stopped with exit status $rc outside a seeded test)" >>"$work/failures"
      failed=$((failed + 1))
      break
    fi
  done
  rm -f "$log"
  echo "$3 $4 $ran $failed" >>"$work/progress"
}
export -f run_chunk
export work logs timeout_s

declare -a lines=()
chunks=0
for i in "${!units_bin[@]}"; do
  for ((a = lo; a <= hi; a += chunk)); do
    b=$((a + chunk - 1))
    [ "$b" -le "$hi" ] || b=$hi
    lines+=("${units_bin[$i]}"$'\t'"${units_filter[$i]}"$'\t'"$a"$'\t'"$b")
    chunks=$((chunks + 1))
  done
done

seed_count=$((hi - lo + 1))
echo "chaos.sh: seeds $lo:$hi ($seed_count) of ${#units_bin[@]} binaries' chaos suites:" \
  "$(printf '%s ' "${units_suites[@]}")- $chunks chunks of up to $chunk seeds, $jobs at a time" >&2
start=$(date +%s)
report() {
  local done_chunks tests fails
  done_chunks=$(wc -l <"$work/progress")
  tests=$(awk '{s += $3} END {print s + 0}' "$work/progress")
  fails=$(wc -l <"$work/failures")
  echo "chaos.sh: $done_chunks/$chunks chunks, $tests tests, $fails failing, $(($(date +%s) - start)) s" >&2
}
(
  while sleep 10; do report; done
) &
monitor=$!
status=0
printf '%s\n' "${lines[@]}" |
  xargs -d '\n' -P "$jobs" -n 1 bash -c 'IFS=$'"'"'\t'"'"' read -r b f x y <<<"$1"; run_chunk "$b" "$f" "$x" "$y"' _ ||
  status=$?
kill "$monitor" 2>/dev/null || true
wait "$monitor" 2>/dev/null || true
report

elapsed=$(($(date +%s) - start))
tests=$(awk '{s += $3} END {print s + 0}' "$work/progress")
done_chunks=$(wc -l <"$work/progress")
mapfile -t failures < <(sort -u "$work/failures")
replay() {  # binary, test name -> the command that replays the test's seed alone
  local seed=""
  [[ "$2" =~ Seed([0-9]+)$ ]] && seed=${BASH_REMATCH[1]}
  echo "VORTCOM_SEEDS=$seed:$seed $1 --gtest_filter='$2'"
}
# Logs are kept only for failing chunks.
[ -n "$(ls -A "$logs" 2>/dev/null)" ] || { rmdir "$logs" 2>/dev/null || true; }
if [ "$json" -eq 1 ]; then
  printf '{"seeds":{"lo":%s,"hi":%s},"suites":"%s","chunks":%s,"chunks_done":%s,"tests":%s,"seconds":%s,"failures":[' \
    "$lo" "$hi" "$(printf '%s ' "${units_suites[@]}" | sed 's/ $//')" "$chunks" "$done_chunks" "$tests" "$elapsed"
  sep=""
  for f in "${failures[@]}"; do
    bin=${f%% *}
    rest=${f#* }
    name=${rest%% *}
    printf '%s{"binary":"%s","test":"%s","replay":"%s"}' "$sep" "$bin" "${rest//\"/\\\"}" \
      "$(replay "$bin" "$name" | sed 's/"/\\"/g')"
    sep=","
  done
  if [ -d "$logs" ]; then printf '],"logs":"%s"}\n' "$logs"; else printf '],"logs":null}\n'; fi
fi
{
  echo "chaos.sh: swept seeds $lo:$hi ($seed_count seeds per suite): $tests tests in $elapsed s, $jobs jobs"
  if [ ${#failures[@]} -gt 0 ]; then
    echo "chaos.sh: ${#failures[@]} failing (logs of their chunks in $logs):"
    for f in "${failures[@]}"; do
      bin=${f%% *}
      rest=${f#* }
      echo "  $(basename "$bin") $rest"
      [[ "$rest" == Seeds/* ]] && echo "    replay: $(replay "$bin" "${rest%% *}")"
    done
  fi
} >&2
if [ "$done_chunks" -ne "$chunks" ]; then
  echo "chaos.sh: only $done_chunks of $chunks chunks finished" >&2
  exit 1
fi
[ ${#failures[@]} -eq 0 ] && [ "$status" -eq 0 ] || exit 1
exit 0
