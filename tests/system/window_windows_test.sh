#!/usr/bin/env bash
# The Windows launcher's window under wine and Xvfb: the window host's tests against the
# project's stand-in WebView2 loader; dvlauncher.exe started as a player would start it, with
# nothing to show a page (start-up ends with status 1 and leaves no window); the table of ways
# it finds a runtime without a loader (the stand-in built as the runtime's own library and
# registered in the prefix); and the stand-in loader beside it (its window, a screenshot, and
# the end by the system close command).
# Saves tests/system/screenshots/window-windows.png.
# Usage: tests/system/window_windows_test.sh <windows build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: window_windows_test.sh <windows build folder>}" && pwd)"
for file in dvlauncher.exe window-test/window_windows_test.exe window-test/WebView2Loader.dll \
  runtime-standin/EmbeddedBrowserWebView.dll; do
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

# The stand-in runtime laid into version folders and registered as the runtime's installer
# registers it.
readonly channel='{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
runtimes="$work/runtimes"
lay_runtime() {  # lay_runtime <folder>: the runtime library in <folder>/EBWebView/x64
  mkdir -p "$1/EBWebView/x64"
  cp "$build/runtime-standin/EmbeddedBrowserWebView.dll" "$1/EBWebView/x64/"
}
lay_runtime "$runtimes/machine/120.0.2210.91"
lay_runtime "$runtimes/user/121.0.2277.83"
lay_runtime "$runtimes/old/85.0.564.40"
lay_runtime "$runtimes/fixed"
registry_keys() {  # registry_keys machine|user: the version key and the folder key
  if [ "$1" = machine ]; then
    echo "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\$channel"
    echo "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\$channel"
  else
    echo "HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\$channel"
    echo "HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\$channel"
  fi
}
register() {  # register machine|user <version> <folder>: "-" leaves that half out
  local keys
  mapfile -t keys < <(registry_keys "$1")
  [ "$2" = - ] || wine reg add "${keys[0]}" /v pv /t REG_SZ /d "$2" /f >/dev/null 2>&1
  [ "$3" = - ] || wine reg add "${keys[1]}" /v EBWebView /t REG_SZ /d "$(winepath -w "$3")" /f >/dev/null 2>&1
}
unregister() {
  wine reg delete 'HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate' /f >/dev/null 2>&1
  wine reg delete 'HKCU\Software\Microsoft\EdgeUpdate' /f >/dev/null 2>&1
  return 0
}

# ---------- no loader and no runtime: the runtime-missing path ----------
unregister  # nothing left from an earlier run in this prefix
mkdir -p "$work/bare"
cp "$build/dvlauncher.exe" "$work/bare/"
(cd "$work/bare" && timeout 60 wine dvlauncher.exe --port 0) >"$work/bare.out" 2>"$work/bare.raw"
status=$?
tr -d '\r' <"$work/bare.raw" >"$work/bare.err"  # the standard streams of a Windows program end lines with CR LF
check "with no loader and no runtime the start-up ends with status 1" test "$status" = 1
check "with no loader and no runtime both lines are logged" bash -c \
  "grep -q ' WebView2 недоступен для DV Rodu Vudivi\.\$' '$work/bare.err' &&
   grep -q ' Не удалось открыть окно DV Rodu Vudivi (WebView2)\.\$' '$work/bare.err'"
check "with no loader and no runtime no window is left" no_launcher_window
table="$(printf '%-42s %-8s %s' "nothing registered, no loader" none "status $status")"$'\n'

# ---------- no loader: the runtime found by the launcher itself ----------
# Each row starts the launcher alone in its folder.
# name | per machine: version folder | per user: version folder | fixed-version folder | loader
# beside | expected: loader, machine, user, fixed or none ("-" for an absent entry)
cases=(
  "per-machine runtime|120.0.2210.91 $runtimes/machine/120.0.2210.91|- -|-|no|machine"
  "per-user runtime|- -|121.0.2277.83 $runtimes/user/121.0.2277.83|-|no|user"
  "both: per machine wins|120.0.2210.91 $runtimes/machine/120.0.2210.91|121.0.2277.83 $runtimes/user/121.0.2277.83|-|no|machine"
  "version 0.0.0.0 (uninstalled)|- -|0.0.0.0 $runtimes/user/121.0.2277.83|-|no|none"
  "version older than the minimum|- -|85.0.564.40 $runtimes/old/85.0.564.40|-|no|none"
  "version registered, its folder gone|- -|121.0.2277.83 $runtimes/user/gone|-|no|none"
  "per machine gone, per user in place|120.0.2210.91 $runtimes/machine/gone|121.0.2277.83 $runtimes/user/121.0.2277.83|-|no|user"
  "fixed-version folder from the variable|- -|121.0.2277.83 $runtimes/user/121.0.2277.83|$runtimes/fixed|no|fixed"
  "loader beside the launcher|- -|121.0.2277.83 $runtimes/user/121.0.2277.83|-|yes|loader"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name machine user fixed loader expected <<<"$row"
  unregister
  # shellcheck disable=SC2086 # each cell is two words, the version and its folder
  register machine $machine
  # shellcheck disable=SC2086 # as above
  register user $user
  rm -rf "$work/alone" && mkdir -p "$work/alone"
  cp "$build/dvlauncher.exe" "$work/alone/"
  [ "$loader" = yes ] && cp "$build/window-test/WebView2Loader.dll" "$work/alone/"
  journal="$work/alone/journal.jsonl"
  fixed_windows=""
  [ "$fixed" = - ] || fixed_windows="$(winepath -w "$fixed")"
  (cd "$work/alone" &&
    DV_WEBVIEW2_STANDIN_JOURNAL="$(winepath -w "$journal")" DV_WEBVIEW2_STANDIN_CLOSE_MS=1500 \
      DV_WEBVIEW2_STANDIN_PAGE_CALL='{"id":7,"method":"dvMinimizeWindow","params":[]}' \
      WEBVIEW2_BROWSER_EXECUTABLE_FOLDER="$fixed_windows" \
      timeout 60 wine dvlauncher.exe --port 0) >"$work/alone.out" 2>"$work/alone.raw"
  status=$?
  tr -d '\r' <"$work/alone.raw" >"$work/alone.err"
  environment="$(grep '"event":"environment"' "$journal" 2>/dev/null | head -n1)"
  found=none
  case "$environment" in
    *'"entry":"loader"'*) found=loader ;;
    *'"runtimeType":1'*'fixed\\EBWebView'*) found=fixed ;;
    *'"runtimeType":0'*'machine\\120.0.2210.91\\EBWebView'*) found=machine ;;
    *'"runtimeType":0'*'user\\121.0.2277.83\\EBWebView'*) found=user ;;
    "") found=none ;;
    *) found="unexpected: $environment" ;;
  esac
  check "runtime: $name: $expected" test "$found" = "$expected"
  if [ "$expected" = none ]; then
    check "runtime: $name: status 1, the line logged, no window" bash -c \
      "[ $status = 1 ] && grep -q ' WebView2 недоступен для DV Rodu Vudivi\.\$' '$work/alone.err'"
    check "runtime: $name: no window is left" no_launcher_window
  else
    check "runtime: $name: the window opened and closed with status 0" test "$status" = 0
    check "runtime: $name: a page call is answered" \
      bash -c "grep -qF '\"json\":\"{\\\"id\\\":7,\\\"result\\\":null}\"' '$journal'"
  fi
  table+="$(printf '%-42s %-8s %s' "$name" "$found" "status $status")"$'\n'
done
unregister
echo "Runtime-finding cases (case, route found, launcher exit status):"
printf '%s' "$table"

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
# shellcheck disable=SC1003 # a Windows path: the backslash before the quote is the path's
check "the browser data lies in the data folder" \
  test "$(field environment userDataFolder)" = '"C:\\users\\'"$(id -un)"'\\AppData\\Local\\Drevanta\\DVRoduVudivi\\webview2"'
check "the browser data folder exists" test -d "$data_dir/webview2"
check "the window carries both icons of resource 1" \
  test "$(field navigate bigIcon)" = true -a "$(field navigate smallIcon)" = true
check "the window is 1180 x 700, centred" test "$(field navigate rect)" = "[210,150,1180,700]"
check "developer tools are off" bash -c "grep -q '\"name\":\"AreDevToolsEnabled\",\"value\":false' '$journal'"
check "zoom by Ctrl+wheel is off" bash -c "grep -q '\"name\":\"IsZoomControlEnabled\",\"value\":false' '$journal'"
check "the local server is shut down" bash -c "! curl -s -o /dev/null --max-time 2 '${address:-http://127.0.0.1:1/}api/state'"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
