# Sourced by the test scripts. start_xvfb [command prefix...]: starts one Xvfb, which names its
# display through -displayfd, and exports DISPLAY once it has (a loaded machine may take many
# seconds); sets xvfb_pid (stop it by that pid). A server that ends without naming a display
# (two servers that start at the same moment can both reach for one free display, and one of
# them gives up) is started again, up to five times; fails if none names one within 60 s. The
# prefix runs the server, for example "taskset -c 0,1". The server does not reset when its last
# client leaves (-noreset): tests come and go, and a reset between one program's start and its
# windows' first requests drops the atoms that it had made for JUCE (BadAtom, and Xlib ends it).
start_xvfb() {
  local out display="" attempt
  out=$(mktemp)
  for attempt in 1 2 3 4 5; do
    : >"$out"
    "$@" Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$out" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 600); do
      display=$(head -n1 "$out")
      [[ -n "$display" ]] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ -n "$display" ]] && break
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    sleep "$attempt"
  done
  rm -f "$out"
  if [[ -z "$display" ]]; then
    echo "Xvfb named no display" >&2
    return 1
  fi
  export DISPLAY=":$display"
}
