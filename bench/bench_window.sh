#!/usr/bin/env bash
# Window benchmark under Xvfb, the launcher beside its peer in one run, alternating rounds:
#  1. the whole window's idle PSS: the launcher and every process of the web engine it starts,
#     against the same window host showing a blank page (bench_window_blank); the difference
#     is what the page itself costs (goal <= 40 MB);
#  2. the whole window's CPU while idle, the page polling the launcher (goal <= 1 % of a core).
# The launcher talks to its own reference update server on 127.0.0.1:8791 (the bench preset's
# built-in address) offering a small release, so the page rests on "install" with the news.
# Where the page's cost went, found by taking things away one at a time: nearly all of it was
# the web engine painting on the GPU, which under Xvfb is a software GL (LLVM-compiled shader
# programs, GPU painting contexts and tile textures: about 70 MB and most of the idle CPU). The
# window now paints in software; the page's two backdrop blurs that show are drawn without a
# backdrop filter. Medians of 3 rounds on this 2-core machine shared with other builds (load 1 to 5):
#   before: the page 111.8 MB above the blank page; idle CPU 3.25 % of one core
#   after:  the page 32.2 to 33.4 MB above the blank page; idle CPU 1.6 to 1.9 %
# What CPU is left is the fixed 350 ms poll: the page's timer alone (requests stubbed out) keeps
# the web process at about 0.5 %; the requests, about three a second, add about 0.4 % there,
# 0.4 % in the engine's network process and 0.4 % in the launcher (the engine's UI side and the
# local server).
# Usage: bench/bench_window.sh [build dir] [rounds] [settle seconds] [measure seconds]
set -euo pipefail
if [ -z "${DV_BENCH_DISPLAY:-}" ]; then
  exec env DV_BENCH_DISPLAY=1 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi
build=$(cd "${1:-build/bench}" && pwd)
rounds=${2:-3}
settle=${3:-10}
measure=${4:-15}
readonly server_port=8791
if ss -ltn | awk '{ print $4 }' | grep -qx "127.0.0.1:$server_port"; then
  echo "bench_window: 127.0.0.1:$server_port is taken; stop whatever listens there first" >&2
  exit 1
fi
root=$(mktemp -d)
pid= server_pid=
trap 'kill $pid $server_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$root"' EXIT

mkdir -p "$root/work" "$root/game-files"
"$build/dv-release" keygen --out "$root/work/.dvkeys" >/dev/null
head -c $(( 4 * 1024 * 1024 )) /dev/urandom > "$root/game-files/game.pak"
printf '#!/bin/sh\n' > "$root/game-files/DV Varer.exe"
"$build/dv-release" publish --key "$root/work/.dvkeys/ed25519.key" --repo "$root/repo" --from "$root/game-files" \
  --channel release --version 1.0.0 --launch-exe "DV Varer.exe" >/dev/null
"$build/dv-update-server" --repo "$root/repo" --listen "127.0.0.1:$server_port" --quiet >/dev/null 2>&1 &
server_pid=$!

# The process and all its descendants (the web engine's processes, with any sandbox helpers).
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '{ parent[$1] = $2 }
    END { for (p in parent) for (q = p; q > 1; q = parent[q]) if (q == root) { print p; break } }'
}
pss_kb() {
  local total=0 p v
  for p in $(tree "$1"); do
    v=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    total=$(( total + ${v:-0} ))
  done
  echo "$total"
}
cpu_ticks() {  # user + system time of the whole tree, in clock ticks
  local total=0 p v
  for p in $(tree "$1"); do
    v=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }' || true)
    total=$(( total + ${v:-0} ))
  done
  echo "$total"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure <name> <command...>: appends "PSS-MB CPU-%" to $root/<name>.
measure() {
  local name=$1
  shift
  "$@" >/dev/null 2>&1 &
  pid=$!
  sleep "$settle"
  local t0 c0 c1 t1 samples=()
  t0=$(date +%s.%N); c0=$(cpu_ticks "$pid")
  for i in 1 2 3; do
    sleep "$(echo "$measure / 3" | bc -l)"
    samples+=("$(pss_kb "$pid")")
  done
  c1=$(cpu_ticks "$pid"); t1=$(date +%s.%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=
  local pss; pss=$(printf '%s\n' "${samples[@]}" | median)
  echo "$(echo "$pss / 1024" | bc -l) $(echo "($c1 - $c0) / $(getconf CLK_TCK) / ($t1 - $t0) * 100" | bc -l)" >> "$root/$name"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  rm -rf "$root/home" "$root/blank-data"
  mkdir -p "$root/home"
  # The working folder holds the release key the launcher looks for.
  measure launcher env -C "$root/work" HOME="$root/home" "$build/dvlauncher" --port 0 --install-dir "$root/game"
  measure blank "$build/bench/bench_window_blank" "$root/blank-data"
done
echo "load average at end:   $(cut -d' ' -f1-3 /proc/loadavg)"

field() { awk -v f="$2" '{ print $f }' "$root/$1" | median; }
launcher_pss=$(field launcher 1) blank_pss=$(field blank 1)
launcher_cpu=$(field launcher 2) blank_cpu=$(field blank 2)
printf 'window idle, median of %d rounds (settle %d s, measure %d s)\n' "$rounds" "$settle" "$measure"
printf '  total PSS: launcher window %6.1f MB   blank page %6.1f MB   ratio %.2f\n' \
  "$launcher_pss" "$blank_pss" "$(echo "$launcher_pss / $blank_pss" | bc -l)"
printf '  the page'"'"'s own cost: %.1f MB (goal <= 40 MB)\n' "$(echo "$launcher_pss - $blank_pss" | bc -l)"
printf '  idle CPU:  launcher window %5.2f %%   blank page %5.2f %% of one core (goal <= 1 %%)\n' \
  "$launcher_cpu" "$blank_cpu"
