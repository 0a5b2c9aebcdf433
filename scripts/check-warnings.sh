#!/usr/bin/env bash
# Fails when a build log holds a compiler warning in the project's own files. A warning is
# the project's when the file it names is not a system or JUCE file (under /usr/); a warning
# inside a JUCE header that the project includes names the header and does not count.
# Arguments: the build logs to read.
set -euo pipefail
status=0
for log in "$@"; do
  # file:line:column: warning: text [-Wflag], without the colour codes of a terminal build.
  if found=$(sed 's/\x1b\[[0-9;]*[mK]//g' "$log" | grep -E '^[^ :]+:[0-9]+:[0-9]+: warning: ' | grep -v '^/usr/' | sort -u) &&
    [[ -n "$found" ]]; then
    echo "Compiler warnings in the project's own code ($log):" >&2
    echo "$found" >&2
    status=1
  fi
done
exit "$status"
