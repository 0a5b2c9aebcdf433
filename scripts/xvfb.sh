# Sourced by the test scripts. start_xvfb [command prefix...]: starts one Xvfb, which names its
# display through -displayfd, and exports DISPLAY once it has (a loaded machine may take many
# seconds); sets xvfb_pid (stop it by that pid) and fails if the server ends or names none
# within 60 s. The prefix runs the server, for example "taskset -c 0,1".
start_xvfb() {
  local out
  out=$(mktemp)
  "$@" Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$out" 2>/dev/null &
  xvfb_pid=$!
  local display=""
  for _ in $(seq 600); do
    display=$(head -n1 "$out")
    [[ -n "$display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$out"
  if [[ -z "$display" ]]; then
    echo "Xvfb named no display" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    return 1
  fi
  export DISPLAY=":$display"
}
