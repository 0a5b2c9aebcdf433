#!/usr/bin/env bash
# Runs the tests that start servers (labels e2e and gui: the end-to-end tests, the windows and
# the application's journey) several times in a row on a few cores with one busy loop per core
# beside them, as on a loaded small machine, and prints a table: run, result, failing tests,
# time. Needs a release build (cmake --preset release && cmake --build build/release).
# Usage: scripts/soak.sh [runs (10)] [cores (0,1)]; logs in build/soak/<cores>/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
cores=${2:-0,1}
n=$(taskset -c "$cores" nproc)
logs=build/soak/${cores//,/-}
mkdir -p "$logs"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
for _ in $(seq "$n"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  pids+=($!)
done
if [[ -z "${DISPLAY:-}" ]]; then
  source scripts/xvfb.sh
  start_xvfb taskset -c "$cores"
  pids+=("$xvfb_pid")
fi

echo "cores $cores, $n busy loops, $(date -u +%FT%TZ), commit $(git rev-parse --short HEAD)"
echo "| run | result | failing tests | time (s) |"
echo "|---|---|---|---|"
failed_runs=0
for run in $(seq "$runs"); do
  log="$logs/run-$run.log"
  start=$(date +%s)
  result=pass
  taskset -c "$cores" ctest --test-dir build/release --output-on-failure -j "$n" -L 'e2e|gui' >"$log" 2>&1 || result=fail
  failing=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' | sed -E 's/^\s+[0-9]+ - //; s/ \(.*//' | paste -sd, - || true)
  [[ "$result" == fail ]] && failed_runs=$((failed_runs + 1))
  echo "| $run | $result | ${failing:--} | $(($(date +%s) - start)) |"
done
exit $((failed_runs > 0))
