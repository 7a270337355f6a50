#!/usr/bin/env bash
# The main job: builds the x86-64 tree and starts vortcomd with a simulated chip and a loopback
# plug.  The daemon checks that the port answers, prints the port's name, its RFC 2217 address,
# its PTY path and how to connect (picocom, pyserial's miniterm, vortcom-util), then serves until
# Ctrl-C.  Further arguments go to vortcomd (--config FILE, -v, --help, ...).
#
#   bash scripts/run.sh demo [--json]   the one-shot demonstration of the port at work instead
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset x64 >/dev/null
targets=(vortcomd)
for tool in vortcom-util vortcom-wmi; do
  [ -f "tools/$tool/main.cpp" ] && targets+=("$tool")
done
cmake --build --preset x64 -j "$(nproc)" --target "${targets[@]}"
if [ "${1:-}" = demo ]; then
  shift
  exec ./build/x64/tools/vortcomd demo "$@"
fi
exec ./build/x64/tools/vortcomd --self-check "$@"
