#!/usr/bin/env bash
# Builds the x86-64 tree and runs the main program: a simulated cable with a loopback plug plugged
# in, the driver loaded and the port shown at work as an application uses it.  Arguments go to
# vortcomd (--json, --help, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset x64 >/dev/null
cmake --build --preset x64 -j "$(nproc)" --target vortcomd
exec ./build/x64/tools/vortcomd demo "$@"
