#!/usr/bin/env bash
# Runs the desktop application without hardware: a private JACK server (dummy driver, 96 kHz),
# one simulated microphone with a turning 1 kHz source, the built driver registered in a
# scratch store, and dorvik-app with settings that name the JACK output. Everything it starts
# is stopped by its pid when the application ends (or on Ctrl+C).
# The recordings' temporary folder and the settings are kept across runs in the user's cache
# folder ($DORVIK_CACHE_DIR, else $XDG_CACHE_HOME/dorvik, else ~/.cache/dorvik; under
# run-app/), so that a take left by a crash comes back as "Recovered file" at the next run.
# Usage: scripts/run-app.sh [build folder]   (default build/release, already built; any
# configuration: the program is looked for in each of the application's artefact folders)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
app=""
for candidate in "$build"/app/dorvik-app_artefacts/*/dorvik-app "$build"/app/dorvik-app_artefacts/dorvik-app; do
  if [[ -x "$candidate" ]]; then app=$candidate; break; fi
done
sim="$build/sim/jack/dorvik-sim"
regsvr="$build/platform/asio/dorvik-regsvr"
module="$build/asio/dorvikan-asio.so"
for f in "$app" "$sim" "$regsvr" "$module"; do
  [[ -n "$f" && -e "$f" ]] || { echo "run-app: ${f:-$build/app/dorvik-app_artefacts/*/dorvik-app} is missing; build first" >&2; exit 1; }
done

cache=${DORVIK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dorvik}
kept="$cache/run-app"
scratch=$(mktemp -d -t dorvik-run.XXXXXX)
pids=()
cleanup() {
  local p
  for ((i=${#pids[@]}-1; i>=0; i--)); do
    p=${pids[i]}
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$kept/tmp" "$kept/config/Dorvik" "$scratch/registry"
chmod 0700 "$kept" "$kept/tmp"
mkdir -m 0700 "$scratch/run"
export TMP="$kept/tmp" XDG_CONFIG_HOME="$kept/config" XDG_RUNTIME_DIR="$scratch/run"
export DORVIK_REGISTRY="$scratch/registry"
echo "recordings' temporary folder $TMP, settings in $XDG_CONFIG_HOME (kept across runs)"
server="dorvik-run-$$"
export JACK_DEFAULT_SERVER="$server" JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1

# jackd refuses to start while its table of servers is full (also of dead ones whose pid has
# been reused); a few attempts get past that. Synchronous (-S): on a busy machine an
# asynchronous dummy server skips whole cycles, which the monitored tone would carry as clicks.
started=""
for attempt in 1 2 3 4 5 6 7 8; do
  # Job control puts jackd in a process group of its own, so that its setsid fails and it stays
  # in this session (a session of its own can starve beside a busy one, see tests/asio/JackFixture.h).
  set -m
  jackd -r -S -n "$server" -d dummy -r 96000 -p 192 > "$scratch/jackd.log" 2>&1 &
  jpid=$!
  set +m
  for _ in $(seq 50); do
    kill -0 "$jpid" 2>/dev/null || break
    if JACK_NO_START_SERVER=1 jack_lsp -s "$server" > /dev/null 2>&1; then started=1; break; fi
    sleep 0.2
  done
  [[ -n "$started" ]] && break
  kill "$jpid" 2>/dev/null || true
  wait "$jpid" 2>/dev/null || true
  sleep "$attempt"
done
if [[ -z "$started" ]]; then
  echo "run-app: jackd did not start:" >&2
  grep -v -i "copyright\|warranty\|free software\|COPYING" "$scratch/jackd.log" >&2 || true
  exit 1
fi
pids+=("$jpid")
echo "JACK server \"$server\" (dummy driver, 96000 Hz), pid $jpid"

"$sim" --serial 5A1B --source 0,20,tone:1000,94 --turn 30 > /dev/null 2> "$scratch/sim.log" &
pids+=($!)
echo "simulated microphone \"Dorvikan 5A1B\" (1 kHz tone turning at 30 degrees/s), pid ${pids[-1]}"
for _ in $(seq 100); do
  jack_lsp -s "$server" 2>/dev/null | grep -q "Dorvikan 5A1B:capsule_84" && break
  sleep 0.1
done

"$regsvr" "$module" > /dev/null
echo "driver registered in $DORVIK_REGISTRY"

# The output device: JACK's "system" playback ports (the first run; later runs keep the
# settings the application saved).
[[ -e "$XDG_CONFIG_HOME/Dorvik/Dorvik.settings" ]] || cat > "$XDG_CONFIG_HOME/Dorvik/Dorvik.settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="audioDeviceState" val="&lt;DEVICESETUP deviceType=&quot;JACK&quot; audioOutputDeviceName=&quot;system&quot; audioInputDeviceName=&quot;&quot;/&gt;"/>
</PROPERTIES>
XML

echo "dorvik-app: Monitor listens, Rec records, File > Settings... picks the beamformer (close the window to end)"
"$app" &
pids+=($!)
wait "${pids[-1]}" || true
