#!/usr/bin/env bash
# The Windows launcher's window under wine and Xvfb: the window host's tests against the
# project's stand-in WebView2 loader, then dvlauncher.exe started as a player would start it,
# without the loader (start-up ends with status 1 and leaves no window) and with the stand-in
# (its window, a screenshot, and the end by the system close command).
# Saves tests/system/screenshots/window-windows.png.
# Usage: tests/system/window_windows_test.sh <windows build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: window_windows_test.sh <windows build folder>}" && pwd)"
for file in dvlauncher.exe window-test/window_windows_test.exe window-test/WebView2Loader.dll; do
  [ -f "$build/$file" ] || { echo "window_windows_test: $build/$file is missing" >&2; exit 2; }
done

readonly title="DV Rodu Vudivi — Drevanta Games"
source "$here/checks.sh"

work="$(mktemp -d)"
xvfb_pid=""
pid=""
# A prefix of its own: a wineserver first started without a display keeps a small desktop.
export WINEPREFIX="$build/wine-window" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
  wineserver -k 2>/dev/null
  if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

number=80
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$number"
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
wineserver -k 2>/dev/null
wineboot -i >/dev/null 2>&1

wait_for() {  # wait_for <seconds> <command...>: polls every 0.1 s
  local tries=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
launcher_windows() { xdotool search --name "^${title}\$" 2>/dev/null; }
no_launcher_window() { [ -z "$(launcher_windows)" ]; }
data_dir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Drevanta/DVRoduVudivi"

# ---------- the host against the stand-in, in process ----------
(cd "$build/window-test" && timeout 120 wine window_windows_test.exe --gtest_brief=1) >"$work/host.log" 2>&1
status=$?
check "window host tests pass" test "$status" = 0
[ "$status" = 0 ] || cat "$work/host.log" >&2

# ---------- no loader: the runtime-missing path ----------
mkdir -p "$work/bare"
cp "$build/dvlauncher.exe" "$work/bare/"
(cd "$work/bare" && timeout 60 wine dvlauncher.exe --port 0) >"$work/bare.out" 2>"$work/bare.raw"
status=$?
tr -d '\r' <"$work/bare.raw" >"$work/bare.err"  # the standard streams of a Windows program end lines with CR LF
check "without WebView2Loader.dll the start-up ends with status 1" test "$status" = 1
check "without WebView2Loader.dll both lines are logged" bash -c \
  "grep -q ' WebView2 недоступен для DV Rodu Vudivi\.\$' '$work/bare.err' &&
   grep -q ' Не удалось открыть окно DV Rodu Vudivi (WebView2)\.\$' '$work/bare.err'"
check "without WebView2Loader.dll no window is left" no_launcher_window

# ---------- the stand-in beside the launcher: the window as the player sees it ----------
mkdir -p "$work/installed"
cp "$build/dvlauncher.exe" "$build/window-test/WebView2Loader.dll" "$work/installed/"
rm -rf "$data_dir"
journal="$work/journal.jsonl"
(cd "$work/installed" &&
  DV_WEBVIEW2_STANDIN_JOURNAL="$(winepath -w "$journal")" DV_WEBVIEW2_STANDIN_CLOSE_MS=6000 \
    exec wine dvlauncher.exe --port 0) >"$work/installed.out" 2>"$work/installed.err" &
pid=$!
navigated() { grep -q '"event":"navigate"' "$journal" 2>/dev/null; }
check "the launcher's window opens with the stand-in" wait_for 60 navigated
window="$(launcher_windows | head -n1)"
if [ -n "$window" ]; then
  sleep 1
  mkdir -p "$here/screenshots"
  timeout 20 import -window root -crop 1200x720+200+140 "$here/screenshots/window-windows.png" 2>/dev/null
fi
check "screenshot saved" test -s "$here/screenshots/window-windows.png"
ended() { ! kill -0 "$pid" 2>/dev/null; }
check "the system close command ends the launcher" wait_for 30 ended
wait "$pid" 2>/dev/null
status=$?
pid=""
check "exit status 0 after the system close command" test "$status" = 0
check "no window is left" no_launcher_window

entry() { grep "\"event\":\"$1\"" "$journal" | head -n1; }
field() {  # field <event> <key>: the value as JSON text
  node -e 'const e = JSON.parse(process.argv[1] || "{}"); console.log(JSON.stringify(e[process.argv[2]]))' \
    "$(entry "$1")" "$2"
}
address="$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/installed.out" | head -n1)"
check "the page address is navigated to" test -n "$address" -a "$(field navigate uri)" = "\"$address\""
check "the browser data lies in the data folder" \
  test "$(field environment userDataFolder)" = '"C:\\users\\'"$(id -un)"'\\AppData\\Local\\Drevanta\\DVRoduVudivi\\webview2"'
check "the browser data folder exists" test -d "$data_dir/webview2"
check "the window carries both icons of resource 1" \
  test "$(field navigate bigIcon)" = true -a "$(field navigate smallIcon)" = true
check "the window is 1180 x 700, centred" test "$(field navigate rect)" = "[210,150,1180,700]"
check "developer tools are off" bash -c "grep -q '\"name\":\"AreDevToolsEnabled\",\"value\":false' '$journal'"
check "the local server is shut down" bash -c "! curl -s -o /dev/null --max-time 2 '${address:-http://127.0.0.1:1/}api/state'"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
