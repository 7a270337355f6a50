#!/usr/bin/env bash
# Builds both deliverable widths (x86-64 and 32-bit x86) and runs every test on each.
# With --sanitizers it also runs the AddressSanitizer+UBSan preset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
presets=(x64 x86)
[ "${1:-}" = "--sanitizers" ] && presets+=(asan)
jobs=$(nproc)
for p in "${presets[@]}"; do
  echo "=== preset $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  ctest --preset "$p" -j "$jobs"
done
