#!/usr/bin/env bash
# Builds and runs every test.  With no argument: both deliverable widths, x86-64 (vortcom64) and
# 32-bit x86 (vortcom).  Arguments name other presets to run instead (asan, tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(x64 x86)
jobs=$(nproc)
for p in "${presets[@]}"; do
  echo "=== preset $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  ctest --preset "$p" -j "$jobs"
done
