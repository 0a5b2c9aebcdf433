#!/usr/bin/env bash
# Sets up, builds everything and runs the main job: the demo of the whole signal path
# (simulated microphone -> JACK -> dorvikan-asio -> ASIO device type -> engine -> host blocks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build build/release -j "$(nproc)"
exec build/release/tests/e2e/dorvik_demo "$@"
