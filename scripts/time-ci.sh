#!/usr/bin/env bash
# Times CI on a small machine: clones a repository into a fresh folder and runs .ci/run there on
# the given cores with an empty compiler cache, every output line prefixed with the time; the
# test command's own "== HH:MM:SS stage" lines give the stages. Prints the log's path.
# Usage: scripts/time-ci.sh [repository (this clone)] [cores (0,1)] [folder (/tmp/fresh-ci)]
set -uo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cores=${2:-0,1}
dir=${3:-/tmp/fresh-ci}
log="$dir.log"
rm -rf "$dir"
git clone -q "$src" "$dir"
cd "$dir"
CCACHE_DIR=$(mktemp -d)
export CCACHE_DIR CI=true
start=$(date +%s)
echo "start $(date -u +%T) commit $(git rev-parse --short HEAD) cores $cores" >"$log"
taskset -c "$cores" bash .ci/run 2>&1 | while IFS= read -r line; do printf '%(%T)T %s\n' -1 "$line"; done >>"$log"
rc=${PIPESTATUS[0]}
echo "end $(date -u +%T) rc=$rc elapsed=$(($(date +%s) - start))s" >>"$log"
rm -rf "$CCACHE_DIR"
echo "$log"
exit "$rc"
