#!/usr/bin/env bash
# Sets up, builds everything and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build build/release -j "$(nproc)"
if [ -x build/release/tests/e2e/dorvik_demo ]; then
  exec build/release/tests/e2e/dorvik_demo "$@"
fi
echo "Built. The end-to-end demo is not built yet."
