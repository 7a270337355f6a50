#!/usr/bin/env bash
# Through the PTY frontend and, in the same run, through a PTY pair relayed by socat:
#   - throughput both ways with the chip unpaced (a program writes BYTES and reads them back
#     through the loopback plug; beside socat, an echo program on the pair's far end);
#   - CPU (share of one core) and resident memory of vortcomd (its default port: a paced chip with
#     the loopback plug, the PTY and RFC 2217 frontends, the control socket) at 6 Mbaud, while a
#     program sends and reads back 600 000 bytes/s (the line's rate) for SECONDS.
# The unpaced port is served by `pty_bench host` (the same frontend, driver and chip in one process,
# with a chip FIFO that the unpaced loop through the plug cannot overrun); socat's figures are
# socat's alone (not the echo's).
#
#   bench/pty_bench.sh [BUILD_DIR] [BYTES] [SECONDS]     defaults: build/x64 16777216 10
set -euo pipefail
build=${1:-build/x64}
bytes=${2:-16777216}
seconds=${3:-10}
bench=$build/bench/pty_bench
daemon=$build/tools/vortcomd
[ -x "$bench" ] && [ -x "$daemon" ] || { echo "pty_bench: build it first ($bench, $daemon)" >&2; exit 1; }
command -v socat >/dev/null || { echo "pty_bench: socat is not installed (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# Starts the frontend's host (extra arguments: --unpaced or --rate N); sets host_pid and link.
start_host() {
  mkfifo "$work/host.in"
  "$bench" host "$work/links" "$@" <"$work/host.in" >"$work/host.out" &
  host_pid=$!
  pids+=("$host_pid")
  exec 7>"$work/host.in"
  for _ in $(seq 200); do grep -q '^link ' "$work/host.out" 2>/dev/null && break; sleep 0.05; done
  link=$(awk '/^link / {print $2}' "$work/host.out")
  [ -n "$link" ] || { echo "pty_bench: the host did not start" >&2; exit 1; }
}
stop_host() {
  exec 7>&-
  wait "$host_pid" || true
  rm -f "$work/host.in"
}

# Starts vortcomd with its default port; sets daemon_pid and link.
start_daemon() {
  XDG_RUNTIME_DIR=$work "$daemon" --runtime-dir "$work/vd" --log-level error >"$work/daemon.out" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  for _ in $(seq 400); do grep -q '^ready' "$work/daemon.out" 2>/dev/null && break; sleep 0.05; done
  link=$(awk '$3 == "pty" {print $4; exit}' "$work/daemon.out")
  [ -n "$link" ] || { echo "pty_bench: vortcomd did not start" >&2; exit 1; }
}
stop_daemon() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
}

# Starts a socat PTY pair with an echo program on its far end; sets relay_pid and link.
start_relay() {
  socat pty,raw,echo=0,link="$work/a" pty,raw,echo=0,link="$work/b" &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 200); do [ -e "$work/b" ] && [ -e "$work/a" ] && break; sleep 0.05; done
  "$bench" echo "$work/b" &
  pids+=("$!")
  link=$work/a
}
stop_relay() { kill "$relay_pid" 2>/dev/null || true; }

# Runs the drive and prints its in/out bytes per second.
throughput() { "$bench" drive "$link" "$bytes" | awk '{printf "%.1f %.1f", $6 / 1e6, $8 / 1e6}'; }
# CPU share (percent of one core) and resident KiB of `pid` while 600 000 bytes/s go through.
load() {
  local pid=$1 before after start end
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  "$bench" drive "$link" $((600000 * seconds)) --pace 600000 >/dev/null
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  awk -v t="$((after - before))" -v hz="$ticks" -v s="$start" -v e="$end" 'BEGIN {printf "%.2f", 100 * t / hz / (e - s)}'
  printf ' %s %s' "$(rss_kib "$pid")" "$(hwm_kib "$pid")"
}

start_host --unpaced
read -r pty_out pty_in <<<"$(throughput)"
stop_host
start_relay
read -r socat_out socat_in <<<"$(throughput)"
stop_relay

start_daemon
read -r pty_cpu pty_rss pty_hwm <<<"$(load "$daemon_pid")"
stop_daemon
start_relay
read -r socat_cpu socat_rss socat_hwm <<<"$(load "$relay_pid")"
stop_relay

printf '%-34s %14s %14s\n' "" "PTY frontend" "socat relay"
printf '%-34s %14s %14s\n' "write MB/s (unpaced, $((bytes >> 20)) MiB)" "$pty_out" "$socat_out"
printf '%-34s %14s %14s\n' "read back MB/s" "$pty_in" "$socat_in"
printf '%-34s %14s %14s\n' "vortcomd / socat CPU % of a core" "$pty_cpu" "$socat_cpu"
printf '%-34s %14s %14s\n' "  (6 Mbaud paced, 600 kB/s)" "" ""
printf '%-34s %14s %14s\n' "resident KiB (peak)" "$pty_rss ($pty_hwm)" "$socat_rss ($socat_hwm)"
