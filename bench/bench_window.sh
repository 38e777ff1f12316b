#!/usr/bin/env bash
# Window benchmark under Xvfb with a window manager (openbox): the whole window's process tree
# (the launcher, its window's process and every process of the web engine that one starts)
# beside a peer measured in the same run, taking turns round by round.
# Every figure is the median of the rounds; CPU is the tree's task clock (perf stat) over
# `measure` seconds once `settle` seconds have passed, in % of one core, split by process.
#  1. At rest, the page shown and polling every 350 ms, against the same window host showing a
#     blank page: memory (PSS; the page's own cost, goal <= 40 MB) and CPU (goal <= 0.5 %); and
#     against the floor for a page that must poll: the same host showing a small page that
#     fetches a small JSON every 350 ms and touches the DOM only when it changed (goal <= 1.15x).
#  2. Minimised while the game runs, against the blank page host minimised too (goal <= 0.05 %);
#     the tree's memory then, the game left out, against the same tree at rest (goal <= 40 MB):
#     the window lets go of its page and web engine meanwhile (the launcher minimises its window
#     itself when the game starts).
#  3. Restore to a drawn page (activated again while the game runs: the page is built anew),
#     against start-up to the first drawn page (goal: restore <= 1.0 s). Drawn means the window
#     shows many colours rather than the flat background (bench_window_drawn).
#  4. While a download runs at 25 MiB/s (speedLimitKBps 25600), against the launcher without a
#     window (its stand-in) making the same download, and against the plain tools doing the same
#     work, curl into tee (a file) and `openssl dgst -sha256`, plus the polling page showing a
#     line that changes with every answer (goal: the window's tree at or below that).
#  5. The local server's wake-ups: context switches per second of the launcher without a window,
#     at rest with six idle keep-alive connections open (the page keeps some).
# The launcher talks to its own reference update server on 127.0.0.1:8791 (the bench preset's
# built-in address): "release" offers a small game (the page rests on "install"; installed, it
# is the game that runs, a script that sleeps), "beta" a 1 GiB one to download.
#
# Where the cost went (medians of 3 rounds on this 2-core machine shared with other builds):
#   GPU painting, which under Xvfb is a software GL, cost about 70 MB and most of the idle CPU:
#   before, the page 111.8 MB above the blank page and 3.25 % of a core; painted in software,
#   32.2 to 33.4 MB and 1.6 to 1.9 %.
#   Then, before (load 13 to 15) and after (load 5 to 9): minimised with the game running
#   1.22 -> 0.24 % (a blank page minimised: 0.24 %), as the hidden page stops polling;
#   downloading at 25 MiB/s 24.44 -> 11.77 % (without a window 7.55 %), the web process
#   12.20 -> 2.31 %, as a poll's changes in the dock no longer repaint the whole stage and the
#   bar no longer animates each step; the local server 29.8 -> 0 wake-ups a second, as idle
#   connections sleep on their sockets. At rest 2.13 -> 2.01 to 2.33 % (a blank page 0.2 %): the
#   poll already wrote nothing, and its cost is the engine's fetch (about 1.3 % over the web,
#   network and launcher processes) and timer (about 0.3 %), fixed by the 350 ms cadence.
# Usage: bench/bench_window.sh [build dir] [rounds] [settle seconds] [measure seconds]
set -euo pipefail
if [ -z "${DV_BENCH_DISPLAY:-}" ]; then
  exec env DV_BENCH_DISPLAY=1 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi
build=$(cd "${1:-build/bench}" && pwd)
rounds=${2:-3}
settle=${3:-10}
measure=${4:-20}
# The update server's port is the build's built-in one: a bench build of its own may use another.
readonly server_port=${BENCH_WINDOW_SERVER_PORT:-8791} download_kibps=25600 download_mib=1024
readonly title="DV Rodu Vudivi — Drevanta Games"
for tool in perf xdotool openbox; do
  command -v "$tool" >/dev/null || { echo "bench_window: $tool is missing; run scripts/bootstrap --bench" >&2; exit 1; }
done
# shellcheck source=bench/bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
wait_port_free "$server_port" 0
openbox --sm-disable --config-file "$(dirname "$0")/../tests/system/openbox-rc.xml" >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 1 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
root=$(mktemp -d)
pid= server_pid=
stop_tree() {  # stop_tree <pid>: the process and everything it started (the web engine, the game)
  [ -n "$1" ] || return 0
  local pids; pids=$(tree "$1")
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
peer_pid= pipe_pid=
trap 'stop_tree "$pid"; stop_tree "$peer_pid"; stop_tree "$pipe_pid"; kill $server_pid $pages_pid $wm_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$root"' EXIT

mkdir -p "$root/work" "$root/small" "$root/big"
"$build/dv-release" keygen --out "$root/work/.dvkeys" >/dev/null
key="$root/work/.dvkeys/ed25519.key"
head -c $(( 4 * 1024 * 1024 )) /dev/urandom > "$root/small/game.pak"
printf '#!/bin/sh\nexec sleep 3600\n' > "$root/small/DV Varer.exe"
head -c $(( download_mib * 1024 * 1024 )) /dev/urandom > "$root/big/game.pak"
printf '#!/bin/sh\n' > "$root/big/DV Varer.exe"
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/small" \
  --channel release --version 1.0.0 --launch-exe "DV Varer.exe" >/dev/null
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/big" \
  --channel beta --version 2.0.0 --launch-exe "DV Varer.exe" >/dev/null
"$build/dv-update-server" --repo "$root/repo" --listen "127.0.0.1:$server_port" --quiet >/dev/null 2>&1 &
server_pid=$!

# The polling peer's server: its page, a JSON that never changes and one that changes with every
# answer (a download's progress line).
cat > "$root/peer.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>peer</title></head>
<body style="margin:0;background:#0B0F16;color:#e6e9ef;font:15px sans-serif"><p id="line">…</p>
<script>
  const source = location.search.slice(1);
  let last = null;
  async function poll() {
    try {
      const text = await (await fetch(source, { cache: "no-store" })).text();
      if (text !== last) { last = text; document.getElementById("line").textContent = text; }
    } catch (e) {}
  }
  setInterval(poll, 350);
  poll();
</script></body></html>
HTML
node -e 'const fs = require("fs"); const page = fs.readFileSync(process.argv[1]); let n = 0;
  require("http").createServer((q, r) => {
    if (q.url.startsWith("/peer.html")) { r.setHeader("Content-Type", "text/html"); return r.end(page); }
    r.setHeader("Content-Type", "application/json");
    if (q.url === "/state.json") return r.end(JSON.stringify({ state: "not_installed", phase: "Не установлена" }));
    n += 1;
    r.end(JSON.stringify({ state: "downloading", phase: `Загрузка: ${(n * 8.75).toFixed(1)} МБ из 1024.0 МБ` }));
  }).listen(0, "127.0.0.1", function () { console.log(this.address().port); });' "$root/peer.html" > "$root/pages.port" &
pages_pid=$!
for _ in $(seq 1 50); do [ -s "$root/pages.port" ] && break; sleep 0.1; done
pages_port=$(cat "$root/pages.port")

# The process and all its descendants.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '{ parent[$1] = $2 }
    END { for (p in parent) for (q = p; q > 1; q = parent[q]) if (q == root) { print p; break } }'
}
pss_kb() {  # pss_kb <root pid> [folder]: the tree's PSS, less the processes running in <folder> (the game)
  local total=0 p v
  for p in $(tree "$1"); do
    [ -n "${2:-}" ] && [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$2" ] && continue
    v=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    total=$(( total + ${v:-0} ))
  done
  echo "$total"
}
# The tree's processes by part: the host (the launcher, or the blank page's host), the window's
# process, the web engine's web and network processes, and the rest (the game, sandbox helpers).
part_of() {  # part_of <root pid> <pid>
  local comm; comm=$(cat "/proc/$2/comm" 2>/dev/null || true)
  if [ "$2" = "$1" ]; then echo host
  elif [ "$comm" = dv-window ]; then echo window
  elif [[ $comm == WebKitWebProces* ]]; then echo web
  elif [[ $comm == WebKitNetworkPr* ]]; then echo network
  else echo other; fi
}
# cpu <root pid> <seconds>: "total host window web network" in % of one core, from each part's task
# clock over the seconds (perf stat follows the threads a process starts meanwhile).
cpu() {
  local part p list out="$root/perf-$1" figures=()
  rm -rf "$out"; mkdir -p "$out"
  declare -A pids=()
  for p in $(tree "$1"); do part=$(part_of "$1" "$p"); pids[$part]+="${pids[$part]:+,}$p"; done
  local perfs=()
  for part in "${!pids[@]}"; do
    perf stat -x, -e task-clock -p "${pids[$part]}" -o "$out/$part" -- sleep "$2" >/dev/null 2>&1 &
    perfs+=($!)
  done
  wait "${perfs[@]}" || true
  local total=0 value
  for part in host window web network other; do
    # A process that never ran meanwhile is "<not counted>": no time at all.
    value=$(awk -F, '/task-clock/ { v = $1 + 0 } END { print v + 0 }' "$out/$part" 2>/dev/null || echo 0)
    value=$(echo "$value / 10 / $2" | bc -l)
    [ "$part" = other ] || figures+=("$value")
    total=$(echo "$total + $value" | bc -l)
  done
  echo "$total ${figures[*]}"
}

# Waits for the window of the process just started and prints its X id.
window_of() {
  local id
  for _ in $(seq 1 1500); do
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.02
  done
  echo "bench_window: no window appeared" >&2; return 1
}
launcher_port() {  # the page address the launcher printed
  for _ in $(seq 1 100); do
    port=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$root/out" 2>/dev/null | head -n1 | sed -E 's#.*:([0-9]+)/#\1#' || true)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "bench_window: the launcher printed no address" >&2; return 1
}
# start <home> <program> [arguments]: one program of the benchmark, in the folder holding the
# release key, with a home of its own; sets pid (and port, for a launcher).
start() {
  local home=$1
  shift
  mkdir -p "$home"
  (cd "$root/work" && HOME="$home" LOCALAPPDATA="$home/appdata" exec "$@" > "$root/out" 2>/dev/null) &
  pid=$!
}
record() { echo "$2" >> "$root/$1"; }  # record <figure file> <values>

measure_rest() {  # measure_rest <figure file>: the tree just started, once settled: "PSS CPU parts"; then ends it
  local samples=() figures
  sleep "$settle"
  figures=$(cpu "$pid" "$measure")
  for _ in 1 2 3; do samples+=("$(pss_kb "$pid")"); sleep 0.3; done
  record "$1" "$(printf '%s\n' "${samples[@]}" | median) $figures"
  stop_tree "$pid"; pid=
}

rest_round() {
  rm -rf "$root/rest-home" "$root/blank-data" "$root/peer-data"
  local t0 window
  t0=$(now)
  start "$root/rest-home" "$build/dvlauncher" --port 0 --install-dir "$root/rest-game"
  window=$(window_of)
  record startup "$("$build/bench/bench_window_drawn" "$window" "$t0")"
  launcher_port; wait_state not_installed 60
  measure_rest rest-launcher

  start "$root/blank-home" "$build/bench/bench_window_blank" "$root/blank-data"
  window_of >/dev/null
  measure_rest rest-blank

  start "$root/peer-home" "$build/bench/bench_window_blank" "$root/peer-data" \
    "http://127.0.0.1:$pages_port/peer.html?state.json"
  window_of >/dev/null
  measure_rest rest-peer
}

minimised_round() {
  start "$root/game-home" "$build/dvlauncher" --port 0 --install-dir "$root/installed"
  launcher_port; wait_state ready 60
  local window; window=$(window_of)
  post /api/play
  wait_state running 10
  # The launcher minimises its window itself; the window is made anew without its page.
  sleep "$settle"
  record minimised-launcher "$(cpu "$pid" "$measure")"
  local samples=()
  for _ in 1 2 3; do samples+=("$(pss_kb "$pid" "$root/installed")"); sleep 0.3; done
  record minimised-pss "$(printf '%s\n' "${samples[@]}" | median)"
  window=$(xdotool search --name "^${title}\$" | head -n1)
  local t0; t0=$(now)
  xdotool windowactivate "$window" 2>/dev/null
  record restore "$("$build/bench/bench_window_drawn" "$window" "$t0")"
  stop_tree "$pid"; pid=

  start "$root/blank-home" "$build/bench/bench_window_blank" "$root/blank-data"
  window=$(window_of)
  xdotool windowminimize "$window"
  sleep "$settle"
  record minimised-blank "$(cpu "$pid" "$measure")"
  stop_tree "$pid"; pid=
}

download_round() {  # download_round <figure file> <launcher>
  rm -rf "$root/dl-home" "$root/dl-game"
  start "$root/dl-home" "$2" --port 0 --install-dir "$root/dl-game"
  launcher_port; wait_state not_installed 60
  post /api/settings "{\"channel\":\"beta\",\"speedLimitKBps\":$download_kibps}"
  for _ in $(seq 1 300); do [ "$(state | field version)" = 2.0.0 ] && break; sleep 0.1; done
  wait_state not_installed 60
  post /api/install
  wait_state downloading 60
  sleep 5
  record "$1" "$(cpu "$pid" "$measure")"
  [ "$(state | field state)" = downloading ] || echo "bench_window: the download ended before the measure did" >&2
  stop_tree "$pid"; pid=
}

# The plain tools making the same download at the same rate, beside the polling page showing a
# changing line; both trees measured over the same seconds.
download_peer_round() {
  local url size
  url="http://127.0.0.1:$server_port/files/$(ls -S "$root/repo/files" | head -n1)"
  rm -rf "$root/peer-data" "$root/peer.download"
  start "$root/peer-home" "$build/bench/bench_window_blank" "$root/peer-data" \
    "http://127.0.0.1:$pages_port/peer.html?progress.json"
  peer_pid=$pid; pid=
  window_of >/dev/null
  bash -c 'curl -s --max-time 120 --limit-rate "$1" "$2" | tee "$3" | openssl dgst -sha256 >/dev/null' _ \
    "$(( download_kibps * 1024 ))" "$url" "$root/peer.download" &
  pipe_pid=$!
  sleep 5
  cpu "$pipe_pid" "$measure" > "$root/pipe.cpu" &
  cpu "$peer_pid" "$measure" > "$root/page.cpu"
  wait $!
  size=$(stat -c %s "$root/peer.download")
  [ "$size" -lt $(( download_mib * 1024 * 1024 )) ] || echo "bench_window: the tools' download ended before the measure did" >&2
  record download-tools "$(echo "$(cut -d' ' -f1 "$root/pipe.cpu") + $(cut -d' ' -f1 "$root/page.cpu")" | bc -l) $(cut -d' ' -f1 "$root/pipe.cpu") $(cut -d' ' -f1 "$root/page.cpu")"
  stop_tree "$pipe_pid"; pipe_pid=
  stop_tree "$peer_pid"; peer_pid=
  rm -f "$root/peer.download"
}

wakeups() {  # into $root/wakeups: context switches per second of the launcher without a window
  rm -rf "$root/idle-home"
  start "$root/idle-home" "$build/tests/dvlauncher_headless" --port 0 --install-dir "$root/rest-game"
  launcher_port; wait_state not_installed 60
  local fds=() fd
  for _ in 1 2 3 4 5 6; do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&"$fd"
    timeout 0.5 cat <&"$fd" >/dev/null || true  # the answer; the connection stays open
    fds+=("$fd")
  done
  sleep 2
  perf stat -x, -e context-switches -p "$pid" -o "$root/switches" -- sleep "$measure" >/dev/null 2>&1
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  stop_tree "$pid"; pid=
  echo "$(awk -F, '/context-switches/ { v = $1 + 0 } END { print v + 0 }' "$root/switches") / $measure" | bc -l \
    > "$root/wakeups"
}

# The installed game for the minimised rounds: installed once by the launcher without a window.
start "$root/game-home" "$build/tests/dvlauncher_headless" --port 0 --install-dir "$root/installed"
launcher_port; wait_state not_installed 60
post /api/install; wait_state ready 120
stop_tree "$pid"; pid=

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# BENCH_WINDOW_REST_ONLY=1: only the at-rest rounds, for more of them in the same time (their
# figures move most from run to run).
rest_only=${BENCH_WINDOW_REST_ONLY:-0}
for round in $(seq 1 "$rounds"); do
  rest_round
  [ "$rest_only" = 1 ] && continue
  minimised_round
  download_round download-launcher "$build/dvlauncher"
  download_round download-headless "$build/tests/dvlauncher_headless"
  download_peer_round
done
[ "$rest_only" = 1 ] || wakeups
echo "load average at end:   $(cut -d' ' -f1-3 /proc/loadavg)"

column() { awk -v f="$2" '{ print $f }' "$root/$1" | median; }
split() {  # split <figure file> <first column of the split>
  printf 'launcher %.2f, window process %.2f, web process %.2f, network process %.2f' \
    "$(column "$1" "$2")" "$(column "$1" $(( $2 + 1 )))" "$(column "$1" $(( $2 + 2 )))" "$(column "$1" $(( $2 + 3 )))"
}
ratio() { echo "$1 / $2" | bc -l; }
printf 'window, median of %d rounds (settle %d s, measure %d s), CPU in %% of one core\n' "$rounds" "$settle" "$measure"
rest_pss=$(column rest-launcher 1) blank_pss=$(column rest-blank 1)
printf '  at rest, PSS:        launcher window %6.1f MB   blank page %6.1f MB   ratio %.2f; the page'"'"'s own %.1f MB (goal <= 40 MB)\n' \
  "$(echo "$rest_pss / 1024" | bc -l)" "$(echo "$blank_pss / 1024" | bc -l)" "$(ratio "$rest_pss" "$blank_pss")" \
  "$(echo "($rest_pss - $blank_pss) / 1024" | bc -l)"
printf '  at rest, CPU:        launcher window %5.2f %%   blank page %5.2f %%   (goal <= 0.5 %%)\n' \
  "$(column rest-launcher 2)" "$(column rest-blank 2)"
printf '                       %s\n' "$(split rest-launcher 3)"
rest_cpu=$(column rest-launcher 2) peer_cpu=$(column rest-peer 2)
printf '  at rest, CPU:        launcher window %5.2f %%   polling peer page %5.2f %%   ratio %.2f   (goal <= 1.15)\n' \
  "$rest_cpu" "$peer_cpu" "$(ratio "$rest_cpu" "$peer_cpu")"
printf '                       each round: launcher %s; peer %s\n' "$(awk '{ printf "%.2f ", $2 }' "$root/rest-launcher")" \
  "$(awk '{ printf "%.2f ", $2 }' "$root/rest-peer")"
printf '                       peer: %s; its PSS %.1f MB\n' "$(split rest-peer 3 | sed 's/^launcher/host/')" \
  "$(echo "$(column rest-peer 1) / 1024" | bc -l)"
[ "$rest_only" = 1 ] && exit 0
game_pss=$(column minimised-pss 1)
printf '  game running, PSS:   launcher tree %6.1f MB   at rest with the page shown %6.1f MB   ratio %.2f   (goal <= 40 MB)\n' \
  "$(echo "$game_pss / 1024" | bc -l)" "$(echo "$rest_pss / 1024" | bc -l)" "$(ratio "$game_pss" "$rest_pss")"
printf '  minimised, game running: launcher window %5.2f %%   blank page %5.2f %%   (goal <= 0.05 %%)\n' \
  "$(column minimised-launcher 1)" "$(column minimised-blank 1)"
printf '                       %s\n' "$(split minimised-launcher 2)"
restore=$(column restore 1) startup=$(column startup 1)
printf '  restore to a drawn page %.3f s   start-up to the first drawn page %.3f s   ratio %.2f   (goal <= 1.0 s)\n' \
  "$restore" "$startup" "$(ratio "$restore" "$startup")"
dl=$(column download-launcher 1) headless=$(column download-headless 1) tools=$(column download-tools 1)
printf '  downloading at %d KiB/s: launcher window %5.2f %%   the same download without a window %5.2f %%   ratio %.2f   (goal <= 6 %%)\n' \
  "$download_kibps" "$dl" "$headless" "$(ratio "$dl" "$headless")"
printf '                       %s\n' "$(split download-launcher 2)"
printf '                       curl | tee | openssl dgst plus the polling page %5.2f %% (tools %.2f, page %.2f)   ratio %.2f   (goal <= 1.00)\n' \
  "$tools" "$(column download-tools 2)" "$(column download-tools 3)" "$(ratio "$dl" "$tools")"
printf '  local server at rest, six idle keep-alive connections: %.1f context switches per second\n' "$(cat "$root/wakeups")"
