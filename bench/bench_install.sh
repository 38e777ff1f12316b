#!/usr/bin/env bash
# Install benchmark against the reference server on 127.0.0.1:8790 (the dev preset's server):
#  1. wall time of installing a single-file release (1 GiB by default) beside `curl -s -o` of the
#     same URL and `curl` followed by `openssl dgst -sha256`; goal: install <= 1.25 x curl;
#  2. the launcher's peak resident memory during that install; goal <= 20 MB;
#  3. the measured average rate under speedLimitKBps 100 and 5120 over at least 8 s each;
#     goal: within 3 % of the limit.
# Usage: bench/bench_install.sh [build dir] [size in MiB]
set -euo pipefail
build=$(cd "${1:-build/dev}" && pwd)
size_mib=${2:-1024}
# The launcher with its stand-in window: the same engine and local server, no display needed.
launcher="$build/tests/dvlauncher_headless"
[ -x "$launcher" ] || launcher="$build/dvlauncher"
root=$(mktemp -d)
trap 'kill $server_pid $launcher_pid 2>/dev/null || true; rm -rf "$root"' EXIT
server_pid= launcher_pid=

now() { date +%s.%N; }
state() { curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/api/state"; }
field() { grep -o "\"$1\":[^,}]*" | head -1 | cut -d: -f2- | tr -d '"'; }
post() { curl -s -X POST -H 'Content-Type: application/json' "http://127.0.0.1:$port$1" -d "${2:-{\}}" >/dev/null; }
wait_state() {  # wait_state <state> <seconds>
  for _ in $(seq 1 $(( $2 * 20 ))); do
    [ "$(state | field state)" = "$1" ] && return 0
    sleep 0.05
  done
  echo "timed out waiting for $1" >&2; return 1
}

mkdir -p "$root/work" "$root/home" "$root/big" "$root/small" "$root/medium"
"$build/dv-release" keygen --out "$root/work/.dvkeys" >/dev/null
head -c $(( size_mib * 1024 * 1024 )) /dev/urandom > "$root/big/game.pak"
printf '#!/bin/sh\n' > "$root/big/DV Varer.exe"
head -c $(( 1000 * 1024 )) /dev/urandom > "$root/small/slow.pak"      # ~10 s at 100 KiB/s
head -c $(( 50 * 1024 * 1024 )) /dev/urandom > "$root/medium/slow.pak"  # ~10 s at 5120 KiB/s
key="$root/work/.dvkeys/ed25519.key"
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/big" --channel release --version 1.0.0 --launch-exe "DV Varer.exe" >/dev/null
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/small" --channel beta --version 1.0.0 >/dev/null

"$build/dv-update-server" --repo "$root/repo" --listen 127.0.0.1:8790 --quiet >/dev/null &
server_pid=$!
sleep 0.5
sha=$(sha256sum "$root/big/game.pak" | cut -d' ' -f1)
url="http://127.0.0.1:8790/files/$sha"

# Peers: plain curl, and curl followed by a digest of the file.
cat "$root/big/game.pak" > /dev/null  # warm the cache on both sides
t0=$(now); curl -s -o "$root/curl.out" "$url"; t1=$(now)
curl_s=$(echo "$t1 - $t0" | bc -l)
t0=$(now); curl -s -o "$root/curl.out" "$url"; openssl dgst -sha256 "$root/curl.out" >/dev/null; t1=$(now)
curl_hash_s=$(echo "$t1 - $t0" | bc -l)
rm -f "$root/curl.out"

(cd "$root/work" && HOME="$root/home" exec "$launcher" --port 0 --install-dir "$root/game" > "$root/launcher.out" 2>/dev/null) &
launcher_pid=$!
for _ in $(seq 1 100); do [ -s "$root/launcher.out" ] && break; sleep 0.05; done
port=$(head -1 "$root/launcher.out" | sed -E 's#http://127.0.0.1:([0-9]+)/#\1#')
wait_state not_installed 30
t0=$(now); post /api/install; wait_state ready 600; t1=$(now)
install_s=$(echo "$t1 - $t0" | bc -l)
peak_kb=$(grep VmHWM "/proc/$launcher_pid/status" | awk '{print $2}')

printf 'install of %d MiB:       %6.2f s  (%.0f MiB/s)\n' "$size_mib" "$install_s" "$(echo "$size_mib / $install_s" | bc -l)"
printf 'curl -s -o:              %6.2f s  (%.0f MiB/s)\n' "$curl_s" "$(echo "$size_mib / $curl_s" | bc -l)"
printf 'curl + openssl dgst:     %6.2f s\n' "$curl_hash_s"
printf 'install / curl:          %6.2f  (goal <= 1.25)\n' "$(echo "$install_s / $curl_s" | bc -l)"
printf 'install / curl+openssl:  %6.2f\n' "$(echo "$install_s / $curl_hash_s" | bc -l)"
printf 'launcher peak resident memory: %.1f MB (goal <= 20 MB)\n' "$(echo "$peak_kb / 1024" | bc -l)"

# Speed limits: a small release on "beta", installed into fresh folders.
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
"$build/dv-release" publish --key "$key" --repo "$root/repo" --from "$root/medium" --channel beta --version 1.0.1 >/dev/null
measure_limit 5120 slow-medium beta $(( 50 * 1024 * 1024 ))
