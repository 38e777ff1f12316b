#!/usr/bin/env bash
# Runs the page tests in headless Chromium against a real launcher and a real update server.
# Usage: tests/ui/run.sh <build dir>   (holding dvlauncher, dv-release and dv-update-server)
# In a throw-away folder it makes a key pair, publishes a small game with a news feed, writes an
# accounts file with one test user, starts dv-update-server on the address the build's launcher
# knows (the test preset's 127.0.0.1:8793) and the launcher on a free loopback port, runs the tests,
# stops both, and exits non-zero when a test failed. Builds nothing.
# DV_UI_ONLY=<pattern> runs the tests whose name matches it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: run.sh <build dir>}"
build="$(cd "$build" && pwd)"
for tool in dv-release dv-update-server; do
  [ -x "$build/$tool" ] || { echo "run.sh: $build/$tool is not an executable" >&2; exit 2; }
done
# The launcher with its stand-in window serves the same page without needing a display.
launcher="$build/tests/dvlauncher_headless"
[ -x "$launcher" ] || launcher="$build/dvlauncher"
[ -x "$launcher" ] || { echo "run.sh: no launcher in $build" >&2; exit 2; }
for package in playwright-core axe-core; do
  [ -d "$here/node_modules/$package" ] || { echo "run.sh: $package is missing: run scripts/bootstrap" >&2; exit 2; }
done

# The built-in update server the build was configured with; the tests need it on loopback.
server_address="$(sed -n 's|^DV_UPDATE_SERVER:STRING=http://||p' "$build/CMakeCache.txt")"
[[ "$server_address" =~ ^127\.0\.0\.1:[0-9]+$ ]] || {
  echo "run.sh: $build's launcher does not use an update server on 127.0.0.1 (${server_address:-none})" >&2
  exit 2
}
server_port="${server_address#127.0.0.1:}"
if (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null; then
  echo "run.sh: $server_address is taken; the tests need it for their update server" >&2
  echo "0 passed, 1 failed"
  exit 1
fi

work="$(mktemp -d)"
server_pid=""
launcher_pid=""
# shellcheck disable=SC2317 # called by cleanup, the EXIT trap's, which shellcheck does not follow
stop() {
  local pid="$1"
  { [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; } || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# shellcheck disable=SC2317 # the EXIT trap's
cleanup() {
  # the runner starts a second launcher for the uninstall mode and stops it itself; this is
  # for when the runner died first
  [ -f "$work/second-launcher.pid" ] && stop "$(cat "$work/second-launcher.pid")"
  stop "$launcher_pid"
  stop "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

setup_failed() {
  echo "run.sh: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && cat "$2" >&2
  echo "0 passed, 1 failed"
  exit 1
}

# The release: keys, game files, news and its picture, one account.
mkdir -p "$work/cwd" "$work/repo/news" "$work/game" "$work/home" "$work/appdata"
"$build/dv-release" keygen --out "$work/cwd/.dvkeys" >/dev/null
node "$here/fixtures.mjs" "$work/game" "$work/repo/news"
"$build/dv-release" publish --key "$work/cwd/.dvkeys/ed25519.key" --repo "$work/repo" --from "$work/game" \
  --channel release --version 1.0.0 --launch-exe "DV Varer.exe" >/dev/null
rm "$work/cwd/.dvkeys/ed25519.key"  # the launcher needs only the public half
printf '%s' "Volk-2027" | "$build/dv-update-server" add-account --accounts "$work/accounts.json" \
  --username Commander_RU --badge "ЗБТ 2027" >/dev/null

"$build/dv-update-server" --repo "$work/repo" --listen "$server_address" --accounts "$work/accounts.json" --quiet \
  >"$work/server.log" 2>&1 &
server_pid=$!
up=""
for _ in $(seq 1 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
# A server that could not listen exits; one that answered the probe must still be ours.
sleep 0.2
{ [ -n "$up" ] && kill -0 "$server_pid" 2>/dev/null; } || setup_failed "the update server did not start on $server_address" "$work/server.log"

# The launcher: the release key in its working folder, a throw-away home and data folder.
(cd "$work/cwd" && exec env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$work/home" LOCALAPPDATA="$work/appdata" "$launcher" --port 0) \
  >"$work/stdout" 2>"$work/stderr" &
launcher_pid=$!
address=""
for _ in $(seq 1 100); do
  address="$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/stdout" | head -n1 || true)"
  [ -n "$address" ] && break
  kill -0 "$launcher_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$address" ] || setup_failed "the launcher printed no page address" "$work/stderr"

# The page tests one after another (they share the one launcher), the pure formatting in Node
# beside them. DV_UI_ONLY picks the tests whose name matches it.
status=0
only=()
[ -n "${DV_UI_ONLY:-}" ] && only=(--test-name-pattern "$DV_UI_ONLY")
DV_UI_WORK="$work" DV_UI_LAUNCHER="$launcher" DV_UI_LAUNCHER_LOG="$work/stderr" DV_UI_ADDRESS="$address" \
  node --test --test-concurrency=1 --test-reporter=spec "${only[@]}" "$here/format.test.mjs" "$here/page.test.mjs" "$here/access.test.mjs" || status=$?
exit "$status"
