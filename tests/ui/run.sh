#!/usr/bin/env bash
# Runs the page tests in headless Chromium against a real launcher.
# Usage: tests/ui/run.sh <path to dvlauncher>
# Starts the launcher with a throw-away HOME on a free loopback port, runs the tests,
# stops the launcher, and exits non-zero when a test failed. Builds nothing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
launcher="${1:?usage: run.sh <path to dvlauncher>}"
[ -x "$launcher" ] || { echo "run.sh: $launcher is not an executable" >&2; exit 2; }
[ -d "$here/node_modules/playwright-core" ] || { echo "run.sh: run scripts/bootstrap first" >&2; exit 2; }

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/appdata"
HOME="$work/home" LOCALAPPDATA="$work/appdata" "$launcher" --port 0 >"$work/stdout" 2>"$work/stderr" &
pid=$!

address=""
for _ in $(seq 1 100); do
  address="$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/stdout" | head -n1 || true)"
  [ -n "$address" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$address" ]; then
  echo "run.sh: the launcher printed no page address" >&2
  cat "$work/stderr" >&2
  echo "0 passed, 1 failed"
  exit 1
fi

status=0
node "$here/page.test.mjs" "$address" || status=$?
exit "$status"
