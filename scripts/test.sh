#!/usr/bin/env bash
# Sets up, checks the format, builds and runs every test once: the full suite, then every test
# that is not labelled nosan again under AddressSanitizer + UndefinedBehaviorSanitizer (the
# windowed programs too, on the same X server), then the concurrency tests (label tsan, cases
# named *Concurrency*) under ThreadSanitizer. A compiler warning in the project's own code
# (release build) fails the run. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
stage() { echo "== $(date -u +%T) $*"; }

stage "set-up"
bash scripts/setup.sh
# The house format (root .clang-format): every tracked C/C++ file is checked, so a change
# that is not formatted fails before anything builds.
stage "format check"
bash scripts/check-format.sh
jobs=$(nproc)
# JACK keeps a machine-wide table of servers in shared memory, and a server that was killed
# keeps its entry; once the table is full no new server starts. With no server running the
# table and the servers' semaphores are stale and are cleared.
if ! pgrep -x jackd >/dev/null && ! pgrep -x jackdbus >/dev/null; then
  rm -f /dev/shm/jack-* /dev/shm/jack_* 2>/dev/null || true
fi

# Each build's log is kept in its folder. The release build, which compiles every file of the
# project, is read for warnings in the project's own files (scripts/check-warnings.sh); the
# sanitizers' instrumentation adds warnings of its own (possibly uninitialised, overflow) that
# say nothing about the code.
# The sanitizer builds compile JUCE and the filter generator with the release build's command
# lines (dorvik_unsanitized in CMakeLists.txt), and the compiler cache serves them the release
# objects, also those with debug information, whose hash would otherwise hold the build folder.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# JUCE's core module expands __DATE__ and __TIME__, which would keep the cache from serving it to
# the sanitizer build a minute later.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}
build() {
  local dir=$1
  shift
  cmake --build "$dir" -j "$jobs" "$@" 2>&1 | tee "$dir/build.log"
}

stage "release build"
cmake --preset release
build build/release
bash scripts/check-warnings.sh build/release/build.log
# One X server for the tests labelled gui, shared by all of them and stopped by its pid.
if [[ -z "${DISPLAY:-}" ]]; then
  source scripts/xvfb.sh
  start_xvfb
  trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
fi
stage "release tests"
ctest --test-dir build/release --output-on-failure -j "$jobs"

# The sanitizer builds take the filter sets the release build generated (the generator is the
# same optimised program in every build) and build only the areas their tests use.
filters="$root/build/release/data/resources/filters"
stage "asan build"
cmake --preset asan -DDORVIK_FILTER_SETS_DIR="$filters"
build build/asan --target dorvik_sanitizer_tests
stage "asan tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE nosan

# ThreadSanitizer: only the programs of the concurrency tests are configured and built: the
# engine's concurrency cases, the plug-in's audio-thread run, parallel exports and the firmware
# window's download and programming threads (each window case on an X server of its own).
stage "tsan build"
cmake --preset tsan -DDORVIK_TEST_AREAS="engine_core;plugin;app_docs;firmware;usb" -DDORVIK_FILTER_SETS_DIR="$filters"
build build/tsan --target engine_core_tsan_test plugin_realtime_tests app_export_render_test \
  firmware_tests firmware_window_tsan_test
stage "tsan tests"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The plug-in's audio-thread cases (all of plugin_realtime_tests) run beside the others.
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan -R 'Concurrency|^PluginRealtime\.'
stage "done"
