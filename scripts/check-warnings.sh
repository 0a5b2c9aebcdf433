#!/usr/bin/env bash
# Fails when a build log holds a compiler warning in the project's own files. A warning is
# the project's when the file it names is not a system or JUCE file (under /usr/); a warning
# inside a JUCE header that the project includes names the header and does not count. A
# warning in a standard library header counts when the code it was inlined from is the
# project's (g++ names it in the "inlined from ... at file:line" lines before the warning).
# Arguments: the build logs to read.
set -euo pipefail
status=0
for log in "$@"; do
  if [[ ! -r "$log" ]]; then
    echo "No build log to read: $log" >&2
    status=1
    continue
  fi
  # file:line:column: warning: text [-Wflag], without the colour codes of a terminal build.
  if found=$(sed 's/\x1b\[[0-9;]*[mK]//g' "$log" | awk '
      /^[^ :]+:[0-9]+:[0-9]+: warning: / {
        if ($0 !~ /^\/usr\//) print
        else if (inlined != "") print inlined ": " $0
        inlined = ""
        next
      }
      /^[^ :]+:[0-9]+:[0-9]+: (error|note): / { inlined = ""; next }
      / inlined from .* at [^ ]+:[0-9]+:[0-9]+[:,]?$/ {
        where = $NF
        sub(/[:,]$/, "", where)
        if (where !~ /^\/usr\//) inlined = where
      }
    ' | sort -u) && [[ -n "$found" ]]; then
    echo "Compiler warnings in the project's own code ($log):" >&2
    echo "$found" >&2
    status=1
  fi
done
exit "$status"
