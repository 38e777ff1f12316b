#!/usr/bin/env bash
# Install benchmark against the reference update server on 127.0.0.1:8791 (the bench preset's
# built-in server, a port of its own), the game file itself served by nginx on 127.0.0.1:8792
# from an absolute URL in the signed manifest (sendfile: the server costs next to no CPU, as a
# real file host would), or by the update server when nginx is not installed:
#  1. wall time of installing a single-file release (1 GiB by default), click to "ready", its
#     download checked by block on two cores as it arrives, beside the same install checked by
#     the file's whole SHA-256 (a release published without block maps), `curl -s -o` of the
#     same URL, `curl` followed by `openssl dgst -sha256`, and `curl` followed by `sync` of the
#     file (the disk's share of a flushed install), taking turns, median of the rounds;
#     goal: install <= 1.25 x curl. With OPENSSL_ia32cap=":~0x20000000" set, SHA-256 runs without
#     the processor's SHA instructions, as on many players' machines;
#  2. the launcher's peak resident memory during those installs; goal <= 20 MB;
#  3. the measured average rate under speedLimitKBps 100 and 5120 over at least 8 s each;
#     goal: within 3 % of the limit.
# Usage: bench/bench_install.sh [build dir] [size in MiB] [rounds]
set -euo pipefail
build=$(cd "${1:-build/bench}" && pwd)
size_mib=${2:-1024}
rounds=${3:-5}
# Other ports for a build configured with another built-in server (-DDV_UPDATE_SERVER).
readonly server_port=${BENCH_SERVER_PORT:-8791} files_port=${BENCH_FILES_PORT:-8792}
# The launcher with its stand-in window: the same engine and local server, no display needed.
launcher="$build/tests/dvlauncher_headless"
[ -x "$launcher" ] || launcher="$build/dvlauncher"
# shellcheck source=bench/bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
for p in $server_port $files_port; do wait_port_free "$p" 0; done
root=$(mktemp -d)
trap 'kill $server_pid $files_pid $launcher_pid 2>/dev/null || true; wait 2>/dev/null; rm -rf "$root"' EXIT
server_pid= files_pid= launcher_pid=

fetch() {  # fetch <output>: the game file with curl; fails unless all of it arrived
  curl -sf -o "$1" "$url"
  [ "$(stat -c %s "$1")" -eq $(( size_mib * 1024 * 1024 )) ] || { echo "curl fetched a short file" >&2; return 1; }
}

mkdir -p "$root/work" "$root/home" "$root/big" "$root/small" "$root/medium"
"$build/dv-release" keygen --out "$root/work/.dvkeys" >/dev/null
head -c $(( size_mib * 1024 * 1024 )) /dev/urandom > "$root/big/game.pak"
printf '#!/bin/sh\n' > "$root/big/DV Varer.exe"
head -c $(( 1000 * 1024 )) /dev/urandom > "$root/small/slow.pak"      # ~10 s at 100 KiB/s
head -c $(( 50 * 1024 * 1024 )) /dev/urandom > "$root/medium/slow.pak"  # ~10 s at 5120 KiB/s
key="$root/work/.dvkeys/ed25519.key"
files_url=
if command -v nginx >/dev/null; then files_url="http://127.0.0.1:$files_port/files"; fi
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/big" --channel release --version 1.0.0 \
  --launch-exe "DV Varer.exe" ${files_url:+--files-url "$files_url"} >/dev/null
# The peer checked by its whole SHA-256, on "beta" (the speed limits publish over it later).
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/big" --channel beta --version 0.9.0 \
  --launch-exe "DV Varer.exe" ${files_url:+--files-url "$files_url"} --no-block-maps >/dev/null

"$build/dv-update-server" --repo "$root/repo" --listen "127.0.0.1:$server_port" --quiet >/dev/null &
server_pid=$!
if [ -n "$files_url" ]; then
  mkdir -p "$root/nginx"
  chmod 755 "$root"  # nginx's workers drop root
  cat > "$root/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $root/nginx/body;
  proxy_temp_path $root/nginx/proxy;
  fastcgi_temp_path $root/nginx/fastcgi;
  uwsgi_temp_path $root/nginx/uwsgi;
  scgi_temp_path $root/nginx/scgi;
  server { listen 127.0.0.1:$files_port; root $root/repo; }
}
CONF
  nginx -p "$root/nginx" -e "$root/nginx/error.log" -c "$root/nginx/nginx.conf" &
  files_pid=$!
  echo "game file served by nginx from $files_url"
else
  files_url="http://127.0.0.1:$server_port/files"
  echo "game file served by dv-update-server (nginx is not installed)"
fi
sleep 0.5
sha=$(sha256sum "$root/big/game.pak" | cut -d' ' -f1)
url="$files_url/$sha"

start_launcher "$root/game0"
wait_state not_installed 30

switch_to() {  # switch_to <install dir> <channel>: asked again while the last job still holds the folder
  for _ in $(seq 1 150); do
    post /api/settings "{\"installDir\":\"$1\",\"channel\":\"$2\"}"
    [ "$(state | field state)" = not_installed ] && return 0
    sleep 0.2
  done
  echo "the launcher did not take $1" >&2; return 1
}

# Each round: plain curl, curl followed by a digest of the file, and the two installs into fresh
# folders, all from a warm page cache on the server's side.
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$root/big/game.pak" > /dev/null
for round in $(seq 1 "$rounds"); do
  t0=$(now); fetch "$root/curl.out"; t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$root/curl.s"
  rm -f "$root/curl.out"
  t0=$(now); fetch "$root/curl.out"; openssl dgst -sha256 "$root/curl.out" >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$root/curl-hash.s"
  rm -f "$root/curl.out"
  # The disk's share: the same bytes flushed, as the install flushes them.
  t0=$(now); fetch "$root/curl.out"; sync "$root/curl.out"; t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$root/curl-sync.s"
  rm -f "$root/curl.out"
  rm -rf "$root/game$(( round - 1 ))" "$root/whole$(( round - 1 ))"
  # The two installs take turns going first: the one after pays for the other's write-back.
  kinds="block whole"; [ $(( round % 2 )) -eq 0 ] && kinds="whole block"
  for kind in $kinds; do
    if [ "$kind" = block ]; then switch_to "$root/game$round" release; else switch_to "$root/whole$round" beta; fi
    t0=$(now); post /api/install; wait_state ready 600; t1=$(now)
    echo "$t1 - $t0" | bc -l >> "$root/install-$kind.s"
  done
done
echo "load average at end:   $(cut -d' ' -f1-3 /proc/loadavg)"
install_s=$(median < "$root/install-block.s")
install_whole_s=$(median < "$root/install-whole.s")
curl_s=$(median < "$root/curl.s")
curl_hash_s=$(median < "$root/curl-hash.s")
curl_sync_s=$(median < "$root/curl-sync.s")
peak_kb=$(grep VmHWM "/proc/$launcher_pid/status" | awk '{print $2}')

printf 'median of %d rounds, taking turns\n' "$rounds"
printf 'install of %d MiB:       %6.2f s  (%.0f MiB/s)\n' "$size_mib" "$install_s" "$(echo "$size_mib / $install_s" | bc -l)"
printf 'install, whole SHA-256:  %6.2f s  (%.0f MiB/s)\n' "$install_whole_s" "$(echo "$size_mib / $install_whole_s" | bc -l)"
printf 'curl -s -o:              %6.2f s  (%.0f MiB/s)\n' "$curl_s" "$(echo "$size_mib / $curl_s" | bc -l)"
printf 'curl + openssl dgst:     %6.2f s\n' "$curl_hash_s"
printf 'curl + sync of the file: %6.2f s\n' "$curl_sync_s"
printf 'install / curl:          %6.2f  (goal <= 1.25; aim 1.1)\n' "$(echo "$install_s / $curl_s" | bc -l)"
printf 'install / curl+openssl:  %6.2f\n' "$(echo "$install_s / $curl_hash_s" | bc -l)"
printf 'whole SHA-256 / curl:    %6.2f\n' "$(echo "$install_whole_s / $curl_s" | bc -l)"
printf 'install / curl+sync:     %6.2f\n' "$(echo "$install_s / $curl_sync_s" | bc -l)"
printf 'launcher peak resident memory: %.1f MB (goal <= 20 MB)\n' "$(echo "$peak_kb / 1024" | bc -l)"

# Speed limits: a small release on "beta", installed into fresh folders.
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/small" --channel beta --version 1.0.0 >/dev/null
measure_limit() {  # measure_limit <KiB/s> <folder> <channel> <bytes of the release>
  # The whole download is timed: progress reports come only with chunks (every 0.64 s at
  # 100 KiB/s), so sampling bytesDone would measure the reports rather than the limiter.
  post /api/settings "{\"speedLimitKBps\":$1,\"installDir\":\"$root/$2\",\"channel\":\"$3\"}"
  wait_state not_installed 30
  local t0 t1; t0=$(now)
  post /api/install
  wait_state downloading 30
  for _ in $(seq 1 600); do [ "$(state | field state)" = downloading ] || break; sleep 0.02; done
  t1=$(now)
  local rate; rate=$(echo "$4 / ($t1 - $t0) / 1024" | bc -l)
  printf 'limit %5d KiB/s: measured %8.1f KiB/s over %.1f s (%.1f %% off)\n' "$1" "$rate" \
    "$(echo "$t1 - $t0" | bc -l)" "$(echo "($rate - $1) / $1 * 100" | bc -l)"
}
measure_limit 100 slow-small beta $(( 1000 * 1024 ))
# Whole files: the rate of one download is what is measured, not a patch or changed blocks.
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/medium" --channel beta --version 1.0.1 \
  --patch-releases 0 --no-block-maps >/dev/null
measure_limit 5120 slow-medium beta $(( 50 * 1024 * 1024 ))
