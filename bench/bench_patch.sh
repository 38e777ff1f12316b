#!/usr/bin/env bash
# Binary-patch benchmark: the update of a 512 MiB archive and an 88 MiB program from 1.0.0 to
# 1.0.1 (bench_patch_files describes how they change), published with dv-release and served by
# the reference update server on 127.0.0.1:8791 (the bench preset's built-in server).
#  1. bytes the update downloads: the patch against the whole file and against 1 MiB fixed
#     chunks; goals: archive <= 3 %, program <= 1.5 % of the whole file;
#  2. the time the maker took: publish with patches beside publish of the same files without;
#  3. the launcher's update at speedLimitKBps 5120 with the patches against a whole-file update at
#     the same limit (another channel without patches); goal: >= 10 x faster;
#  4. the launcher's anonymous memory (RssAnon; mapped files are the page cache's) sampled while
#     it updates; goal <= 20 MB.
# Usage: bench/bench_patch.sh [build dir]
set -euo pipefail
build=$(cd "${1:-build/bench}" && pwd)
readonly server_port=8791
launcher="$build/tests/dvlauncher_headless"
[ -x "$launcher" ] || launcher="$build/dvlauncher"
# shellcheck source=bench/bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
root=$(mktemp -d)
trap 'kill $server_pid $launcher_pid $sampler_pid 2>/dev/null || true; wait 2>/dev/null; rm -rf "$root"' EXIT
server_pid= launcher_pid= sampler_pid=

# The update server comes first and holds the port for the whole run. Other benchmarks use the
# same port: wait for them to finish rather than fail, and try again if one takes it first.
mkdir -p "$root/repo"
for _ in $(seq 1 20); do
  wait_port_free $server_port 600
  "$build/dv-update-server" --repo "$root/repo" --listen "127.0.0.1:$server_port" --quiet >/dev/null 2>&1 &
  server_pid=$!
  sleep 0.5
  kill -0 $server_pid 2>/dev/null && break
  server_pid=
done
[ -n "$server_pid" ] || { echo "bench_patch: cannot listen on 127.0.0.1:$server_port" >&2; exit 1; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$root/work" "$root/home"
"$build/bench/bench_patch_files" cases "$root/cases"
old="$root/cases/old" new="$root/cases/new"
printf '#!/bin/sh\n' | tee "$old/DV Varer.exe" > "$new/DV Varer.exe"
"$build/dv-release" keygen --out "$root/work/.dvkeys" >/dev/null
key="$root/work/.dvkeys/ed25519.key"
publish() {  # publish <channel> <version> <folder> [options]: prints the seconds it took
  local t0 t1; t0=$(now)
  "$build/dv-release" publish --key "$key" --repo "$root/repo" --channel "$1" --version "$2" --from "$3" \
    --launch-exe "DV Varer.exe" "${@:4}" > "$root/publish.out"
  t1=$(now); echo "$t1 - $t0" | bc -l
}
publish release 1.0.0 "$old" >/dev/null
publish beta 1.0.0 "$old" >/dev/null

# The launcher installs 1.0.0 at full speed; a copy of the install starts the whole-file update
# from the same place.
start_launcher "$root/game-patch"
post /api/settings '{"autoUpdateGame":false,"speedLimitKBps":0}'
wait_state not_installed 60
post /api/install
wait_state ready 600
cp -a "$root/game-patch" "$root/game-whole"

# The peer fetches whole files: no patches, and no block maps to fetch only changed blocks by.
whole_publish_s=$(publish beta 1.0.1 "$new" --patch-releases 0 --no-block-maps)
patch_publish_s=$(publish release 1.0.1 "$new")
patch_log=$(grep '^patch of' "$root/publish.out" || true)
echo "-- bytes to download"
"$build/bench/bench_patch_files" figures "$root/repo/manifests/release.json" "$root/work/.dvkeys/ed25519.pub" "$old" "$new"
echo "-- the maker"
echo "$patch_log"
printf 'publish with patches (made, decoded again, checked): %6.1f s\n' "$patch_publish_s"
printf 'publish of the same files without patches:          %6.1f s   (ratio %.1f)\n' "$whole_publish_s" \
  "$(echo "$patch_publish_s / $whole_publish_s" | bc -l)"

sample_rss() {  # the largest RssAnon in kB while the launcher lives, into $root/rss.max
  local max=0 kb
  while kb=$(awk '/^RssAnon:/ { print $2 }' "/proc/$launcher_pid/status" 2>/dev/null) && [ -n "$kb" ]; do
    [ "$kb" -gt "$max" ] && max=$kb && echo "$max" > "$root/rss.max"
    sleep 0.02
  done
}
update() {  # update <install dir> <channel>: prints the seconds from the click to "ready"
  post /api/settings "{\"installDir\":\"$1\",\"channel\":\"$2\",\"speedLimitKBps\":5120}"
  post /api/check
  wait_state update_available 60
  local t0 t1; t0=$(now)
  post /api/install
  wait_state ready 900
  t1=$(now); echo "$t1 - $t0" | bc -l
}
idle_kb=$(awk '/^RssAnon:/ { print $2 }' "/proc/$launcher_pid/status")
echo 0 > "$root/rss.max"
sample_rss &
sampler_pid=$!
patch_s=$(update "$root/game-patch" release)
kill $sampler_pid 2>/dev/null || true
wait $sampler_pid 2>/dev/null || true
sampler_pid=
patch_kb=$(cat "$root/rss.max")
whole_s=$(update "$root/game-whole" beta)
for name in data.pak game.exe; do
  for dir in game-patch game-whole; do
    cmp -s "$new/$name" "$root/$dir/$name" || { echo "$dir/$name is not the new file" >&2; exit 1; }
  done
done

echo "-- the launcher's update at 5120 KiB/s"
printf 'with patches:      %7.1f s\n' "$patch_s"
printf 'whole files:       %7.1f s\n' "$whole_s"
printf 'whole / patches:   %7.1f   (goal >= 10)\n' "$(echo "$whole_s / $patch_s" | bc -l)"
printf 'RssAnon while updating with patches: %.1f MB (idle before: %.1f MB; goal <= 20 MB)\n' \
  "$(echo "$patch_kb / 1024" | bc -l)" "$(echo "$idle_kb / 1024" | bc -l)"
echo "load average at end:   $(cut -d' ' -f1-3 /proc/loadavg)"
