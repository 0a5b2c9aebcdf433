#!/usr/bin/env bash
# Sets up, checks the format, builds and runs every test: the full suite, then the non-GUI tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests (label
# tsan, cases named *Concurrency*) under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The house format (root .clang-format): every tracked C/C++ file is checked, so a change
# that is not formatted fails before anything builds.
bash scripts/check-format.sh
jobs=$(nproc)
# JACK keeps a machine-wide table of servers in shared memory, and a server that was killed
# keeps its entry; once the table is full no new server starts. With no server running the
# table and the servers' semaphores are stale and are cleared.
if ! pgrep -x jackd >/dev/null && ! pgrep -x jackdbus >/dev/null; then
  rm -f /dev/shm/jack-* /dev/shm/jack_* 2>/dev/null || true
fi

cmake --preset release
cmake --build build/release -j "$jobs"
# One X server for the tests labelled gui, shared by all of them and stopped by its pid.
if [[ -z "${DISPLAY:-}" ]]; then
  xvfb_fd=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$xvfb_fd" 2>/dev/null &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$xvfb_fd"' EXIT
  for _ in $(seq 100); do [[ -s "$xvfb_fd" ]] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$xvfb_fd")"
fi
# The end-to-end tests run on JACK's dummy server, which drops whole cycles when the machine is
# loaded; a test that fails is run once more, and a second failure fails the run.
ctest --test-dir build/release --output-on-failure -j "$jobs" --repeat until-pass:2

cmake --preset asan
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE "gui|nosan"

# ThreadSanitizer: only the programs of the concurrency tests are configured and built: the
# engine's concurrency cases, the plug-in's audio-thread run and parallel exports.
cmake --preset tsan -DDORVIK_TEST_AREAS="engine_core;plugin;app_docs" -DDORVIK_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target engine_core_tsan_test plugin_realtime_tests app_export_render_test
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan -R Concurrency
build/tsan/tests/plugin/plugin_realtime_tests
build/tsan/tests/app_docs/app_export_render_test --gtest_filter='*Concurrency*'
