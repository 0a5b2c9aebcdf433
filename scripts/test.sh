#!/usr/bin/env bash
# Sets up, builds and runs every test: the full suite, then the non-GUI tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake --preset release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake --preset asan
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE "gui|nosan"

# ThreadSanitizer: the plug-in's audio-thread run alone (one target keeps CI short).
cmake --preset tsan
cmake --build build/tsan -j "$jobs" --target plugin_realtime_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/plugin/plugin_realtime_tests
