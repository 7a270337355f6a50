#!/usr/bin/env bash
# The RFC 2217 frontend beside a PTY pair relayed by socat, in the same run:
#  - throughput both ways with the chip unpaced (client -> server -> port -> loopback plug -> port
#    -> server -> client; the socat pair carries the same bytes each way at once), and
#  - the serving process's CPU and resident memory while 6 Mbaud of traffic flows each way on a
#    paced chip (the socat relay carrying the same byte rate).
# The serving process hosts the whole simulated machine (driver, executor threads, chip model),
# as the daemon does with one port; the daemon binary itself is measured beside it.
#
#   bench/daemon_bench.sh [BUILD_DIR]      (default build/x64)
set -euo pipefail
build=${1:-build/x64}
bench=$build/bench/rfc2217_bench
[ -x "$bench" ] || { echo "daemon_bench: $bench not built" >&2; exit 1; }
command -v socat >/dev/null || { echo "daemon_bench: socat not installed (scripts/setup.sh)" >&2; exit 1; }
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

bytes=$((8 * 1024 * 1024))
seconds=10
ticks=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmHWM/{print $2}' "/proc/$1/status"; }
field() { awk -v k="$1" '$1 == k {print $2}'; }

# Starts the RFC 2217 server (its arguments); sets server_pid and server_port.
start_server() {
  mkfifo "$tmp/in.$1"
  "$bench" serve "$@" <"$tmp/in.$1" >"$tmp/out.$1" &
  server_pid=$!
  pids+=("$server_pid")
  exec {hold}>"$tmp/in.$1"  # keeps the server's stdin open
  for _ in $(seq 100); do grep -q '^port' "$tmp/out.$1" 2>/dev/null && break; sleep 0.1; done
  server_port=$(field port <"$tmp/out.$1")
}

# Starts the daemon binary with one simulated port (unpaced when $1 is "true"); sets server_pid
# and server_port.
start_daemon() {
  mkdir -p "$tmp/run.$1"
  printf '[rfc2217]\nbase_port = 0\n[pty]\nenabled = false\n[[port]]\nPortName = "COM3"\n[port.chip]\nunpaced = %s\n' \
    "$1" >"$tmp/daemon.$1.toml"
  XDG_RUNTIME_DIR="$tmp/run.$1" "$build/tools/vortcomd" --config "$tmp/daemon.$1.toml" >"$tmp/daemon.$1.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do grep -q '^ready' "$tmp/daemon.$1.out" 2>/dev/null && break; sleep 0.1; done
  server_port=$(sed -n 's|^port COM3 rfc2217 rfc2217://127.0.0.1:||p' "$tmp/daemon.$1.out")
}

start_socat() {
  socat pty,raw,echo=0,link="$tmp/a" pty,raw,echo=0,link="$tmp/b" &
  socat_pid=$!
  pids+=("$socat_pid")
  for _ in $(seq 100); do [ -e "$tmp/a" ] && [ -e "$tmp/b" ] && break; sleep 0.1; done
}

# Throughput, unpaced.
start_server --unpaced
rfc_mbps=$("$bench" client "$server_port" "$bytes" --baud 6000000 | field mbps)
kill "$server_pid"
# (The daemon's default chip has a 512-byte receive FIFO, which the unpaced loopback overruns
# whenever the host side lags: it is measured paced only.)
d_mbps="-"
start_socat
socat_mbps=$("$bench" pty "$tmp/a" "$tmp/b" "$bytes" | field mbps)
kill "$socat_pid"
rm -f "$tmp/a" "$tmp/b"

# CPU and memory at 6 Mbaud paced (600 000 bytes a second each way, 8N1).
start_server paced
c0=$(cpu_ticks "$server_pid")
t0=$(date +%s.%N)
"$bench" client "$server_port" 0 --baud 6000000 --seconds "$seconds" >"$tmp/paced"
t1=$(date +%s.%N)
c1=$(cpu_ticks "$server_pid")
rfc_cpu=$(echo "scale=2; 100 * ($c1 - $c0) / $ticks / ($t1 - $t0)" | bc)
rfc_rss=$(rss_kib "$server_pid")
rfc_paced=$(field mbps <"$tmp/paced")
kill "$server_pid"

d_cpu="-" d_rss="-" d_paced="-"
if [ -x "$build/tools/vortcomd" ]; then
  start_daemon false
  c0=$(cpu_ticks "$server_pid")
  t0=$(date +%s.%N)
  "$bench" client "$server_port" 0 --baud 6000000 --seconds "$seconds" >"$tmp/paced"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$server_pid")
  d_cpu=$(echo "scale=2; 100 * ($c1 - $c0) / $ticks / ($t1 - $t0)" | bc)
  d_rss=$(echo "scale=1; $(rss_kib "$server_pid") / 1024" | bc)
  d_paced=$(field mbps <"$tmp/paced")
  kill "$server_pid"
fi

start_socat
c0=$(cpu_ticks "$socat_pid")
t0=$(date +%s.%N)
"$bench" pty "$tmp/a" "$tmp/b" $((600000 * seconds)) --rate 600000 >"$tmp/paced"
t1=$(date +%s.%N)
c1=$(cpu_ticks "$socat_pid")
socat_cpu=$(echo "scale=2; 100 * ($c1 - $c0) / $ticks / ($t1 - $t0)" | bc)
socat_rss=$(rss_kib "$socat_pid")
socat_paced=$(field mbps <"$tmp/paced")

# The port alone (driver and chip model, no frontend) at the same rate, for the frontend's share.
port_cpu=$("$build/bench/port_bench" --benchmark_filter='BM_PortCpuAt6Mbaud' 2>/dev/null |
  sed -n 's/.*cpu_%=\([0-9.]*\).*/\1/p')

printf '%-34s %14s %14s %14s\n' "" "RFC 2217" "vortcomd" "socat PTY pair"
printf '%-34s %14s %14s %14s\n' "unpaced, MB/s each way" "$rfc_mbps" "$d_mbps" "$socat_mbps"
printf '%-34s %14s %14s %14s\n' "6 Mbaud paced, MB/s each way" "$rfc_paced" "$d_paced" "$socat_paced"
printf '%-34s %14s %14s %14s\n' "6 Mbaud paced, CPU % of one core" "$rfc_cpu" "$d_cpu" "$socat_cpu"
printf '%-34s %14s %14s %14s\n' "peak resident memory, MiB" "$(echo "scale=1; $rfc_rss / 1024" | bc)" "$d_rss" \
  "$(echo "scale=1; $socat_rss / 1024" | bc)"
printf '%-34s %14s\n' "  CPU of the port alone" "${port_cpu:-?}"
echo "(RFC 2217: bench/rfc2217_bench serve, one process hosting the driver, its executor, the simulated"
echo " chip with the FIFOs of bench/port_bench and the server; vortcomd: the daemon binary with one port"
echo " of its default chip, whose 256-byte transmit FIFO cannot keep 6 Mbaud busy; the port alone:"
echo " bench/port_bench's BM_PortCpuAt6Mbaud, the same traffic without a frontend)"
