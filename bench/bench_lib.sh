# Shared by the benchmarks that drive the headless launcher through its local API. Source it
# after setting `root` (the benchmark's temporary folder) and `launcher`; start_launcher sets
# `port` and `launcher_pid`.

now() { date +%s.%N; }
state() { curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/api/state"; }
field() { grep -o "\"$1\":[^,}]*" | head -1 | cut -d: -f2- | tr -d '"'; }
post() { curl -s -X POST -H 'Content-Type: application/json' "http://127.0.0.1:$port$1" -d "${2:-{\}}" >/dev/null; }
wait_state() {  # wait_state <state> <seconds>
  local now_state
  for _ in $(seq 1 $(( $2 * 50 ))); do
    now_state=$(state | field state)
    [ "$now_state" = "$1" ] && return 0
    if [ "$now_state" = error ]; then echo "the launcher reports an error: $(state | field error)" >&2; return 1; fi
    sleep 0.02
  done
  echo "timed out waiting for $1" >&2; return 1
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

port_taken() { ss -ltn | awk '{ print $4 }' | grep -qx "127.0.0.1:$1"; }
wait_port_free() {  # wait_port_free <port> <seconds>: another benchmark may hold it for a while
  for _ in $(seq 1 "$2"); do port_taken "$1" || return 0; sleep 1; done
  if port_taken "$1"; then echo "127.0.0.1:$1 is still taken after $2 s; stop whatever listens there first" >&2; return 1; fi
}

# The launcher with its stand-in window, its key in $root/work/.dvkeys and its home in $root/home.
start_launcher() {  # start_launcher <install dir>
  (cd "$root/work" && HOME="$root/home" exec "$launcher" --port 0 --install-dir "$1" > "$root/launcher.out" 2>/dev/null) &
  launcher_pid=$!
  for _ in $(seq 1 100); do [ -s "$root/launcher.out" ] && break; sleep 0.05; done
  port=$(head -1 "$root/launcher.out" | sed -E 's#http://127.0.0.1:([0-9]+)/#\1#')
}
