#!/usr/bin/env bash
# Sets up, builds everything and runs the main job: the demo of the whole signal path
# (simulated microphone -> JACK -> dorvikan-asio -> ASIO device type -> engine -> host blocks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build build/release -j "$(nproc)"
# The application needs a display; without one the demo of the signal path runs instead.
if [[ -n "${DISPLAY:-}" ]]; then
  exec bash scripts/run-app.sh build/release
fi
echo "run: no display (DISPLAY is not set), so the desktop application cannot open;" \
  "running the signal-path demo instead (xvfb-run -a bash scripts/run.sh runs the application)" >&2
exec build/release/tests/e2e/dorvik_demo "$@"
