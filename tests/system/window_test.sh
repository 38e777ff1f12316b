#!/usr/bin/env bash
# The launcher window under Xvfb with a window manager (openbox, which minimises and restores as
# a desktop does), with the real dvlauncher: size, frame, icon, the page and its bindings, the
# start-up script, drag, the folder chooser, the page hidden while minimised, the page and the
# web engine let go while the game runs minimised and built again on restore, on a second start
# and at the game's end, close from the page, termination signals, and the missing-display
# failure.
# Saves a screenshot to tests/system/screenshots/.
# Usage: tests/system/window_test.sh <path to dvlauncher>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
launcher="${1:?usage: window_test.sh <path to dvlauncher>}"
[ -x "$launcher" ] || { echo "window_test: $launcher is not an executable" >&2; exit 2; }

readonly title="DV Rodu Vudivi — Drevanta Games"
readonly screen_width=1600 screen_height=1000
source "$here/checks.sh"

work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
report_pid=""
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
  if [ -n "$report_pid" ]; then kill -TERM "$report_pid" 2>/dev/null; wait "$report_pid" 2>/dev/null; fi
  if [ -n "$wm_pid" ]; then kill -TERM "$wm_pid" 2>/dev/null; wait "$wm_pid" 2>/dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

number=70
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 "${screen_width}x${screen_height}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$number"
# Sanitizer reports of the launcher with their stacks.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox --sm-disable --config-file "$here/openbox-rc.xml" >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 1 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

# What the page reports once loaded: the flag, the bindings, what the start-up script does to
# synthetic key and menu events, and where the buttons the test clicks are.
read -r -d '' probe <<'JS'
(() => {
  const reachedPage = [];
  document.addEventListener("keydown", (e) => reachedPage.push(e.key));
  const press = (key, ctrlKey = false, shiftKey = false) => {
    const event = new KeyboardEvent("keydown", { key, ctrlKey, shiftKey, bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const blocked = [press("F12"), press("I", true, true), press("j", true, true), press("C", true, true),
                   press("u", true), press("U", true, true)];
  const allowed = [press("u"), press("I", true), press("Enter")];
  const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  document.body.dispatchEvent(menu);
  // The folder button sits after the install path, which the first answer from the launcher
  // fills in, maybe only after this probe. The test's folder is longer than the path's limit,
  // so a long stand-in puts the button where it will stay.
  document.getElementById("installPathLabel").textContent = "/a/path/longer/than/its/limit/Drevanta/DV Varer";
  // The window paints in software, where a backdrop filter is silently not drawn.
  const backdropRules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
    .filter((rule) => rule.style && (rule.style.getPropertyValue("backdrop-filter") ||
                                     rule.style.getPropertyValue("-webkit-backdrop-filter")))
    .map((rule) => rule.selectorText);
  const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                         return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  // Each change of the page's visibility, as the window tells the engine, goes to the test's
  // listener with the polls sent while hidden and those sent since the last change. Heard on the
  // window, where the event arrives after the page's own handler on the document, so a poll made
  // at once on showing is counted whenever the page's script was started.
  const polls = { hidden: 0, total: 0, atChange: 0 };
  const send = window.fetch;
  window.fetch = (input, init) => {
    if (String(input).includes("/api/state")) { polls.total++; if (document.hidden) polls.hidden++; }
    return send(input, init);
  };
  window.addEventListener("visibilitychange", () => {
    const since = polls.total - polls.atChange;
    polls.atChange = polls.total;
    send(`http://127.0.0.1:REPORT_PORT/${document.visibilityState}/${polls.hidden}/${since}`, { mode: "no-cors" })
      .catch(() => {});
  });
  return { launcherFlag: window.__DV_LAUNCHER__ === true, visibility: document.visibilityState,
           bindings: ["dvDragWindow", "dvMinimizeWindow", "dvCloseWindow", "dvPickFolder", "dvOpenFolder"]
             .map((name) => typeof window[name]).join(","),
           pageLoaded: document.readyState !== "loading" && !!document.getElementById("dragBar"),
           blocked: blocked.every(Boolean), allowedPass: allowed.every((b) => !b),
           reachedPage: reachedPage.join(","), menuCancelled: menu.defaultPrevented,
           backdropRules: backdropRules.join(",") || "none",
           close: rect("btnClose"), changeDir: rect("btnChangeDir"), dragBar: [600, 20] };
})()
JS

# The listener the page reports its visibility to: one line per request, its path.
node -e 'require("http").createServer((q, r) => { console.log(q.url); r.end(); })
           .listen(0, "127.0.0.1", function () { console.log("port " + this.address().port); })' >"$work/visibility.log" &
report_pid=$!
for _ in $(seq 1 50); do grep -q '^port ' "$work/visibility.log" 2>/dev/null && break; sleep 0.1; done
probe=${probe//REPORT_PORT/$(sed -n 's/^port //p' "$work/visibility.log")}

# start <label> [launcher arguments]: a launcher with its own home, running $page_probe (the
# probe above unless set) on each page it shows; sets pid and fills $work/<label>.out/.err
start() {
  local label=$1
  shift
  mkdir -p "$work/$label/home" "$work/$label/appdata"
  HOME="$work/$label/home" LOCALAPPDATA="$work/$label/appdata" DV_WINDOW_TEST_EVAL="${page_probe:-$probe}" \
    "$launcher" --port 0 "$@" >"$work/$label.out" 2>"$work/$label.err" &
  pid=$!
}
# wait_for <seconds> <command...>: polls every 0.1 s
wait_for() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
exited_within() {  # exited_within <seconds>: the launcher ended in time; sets status
  if wait_for "$1" bash -c "! kill -0 $pid 2>/dev/null"; then
    wait "$pid"
    status=$?
    pid=""
    return 0
  fi
  return 1
}
visible_windows() { xdotool search --onlyvisible --name '.' 2>/dev/null | sort; }
# The launcher's window now: a window that lets go of its page while the game runs is made anew.
current_window() { xdotool search --name "^${title}\$" 2>/dev/null | head -n1; }
minimised() { xprop -id "$window" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'; }
shown() { xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; }
json() { node -e 'const v = JSON.parse(process.argv[1]); const x = process.argv[2].split(".").reduce((o, k) => o[k], v);
                  console.log(Array.isArray(x) ? x.join(" ") : String(x))' "$report" "$1"; }
field_is() { [ "$(json "$1")" = "$2" ]; }

# ---------- the window and its page ----------
start main
address=""
wait_for 30 grep -q '^DV_WINDOW_TEST_EVAL ' "$work/main.err"
report="$(sed -n 's/^DV_WINDOW_TEST_EVAL //p' "$work/main.err" | head -n1)"
address="$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/main.out" | head -n1)"
window="$(xdotool search --name "^${title}\$" 2>/dev/null | head -n1)"
if [ -z "$report" ] || [ -z "$window" ]; then
  echo "window_test: the window or its page did not come up" >&2
  cat "$work/main.err" >&2
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
fi
geometry="$(xwininfo -id "$window")"
geometry_is() { grep -q "$1" <<<"$geometry"; }
check "window is mapped" geometry_is "Map State: IsViewable"
check "window is 1180 x 700" bash -c "grep -q 'Width: 1180' <<<'$geometry' && grep -q 'Height: 700' <<<'$geometry'"
check "window is centred" bash -c "grep -q 'Absolute upper-left X:  $(((screen_width - 1180) / 2))\$' <<<'$geometry' &&
                                   grep -q 'Absolute upper-left Y:  $(((screen_height - 700) / 2))\$' <<<'$geometry'"
# Motif hints: flags 0x2 (decorations given), decorations 0 (none).
check "window has no decorations" bash -c "xprop -id $window _MOTIF_WM_HINTS | grep -q '= 0x2, 0x0,'"
check "window has the emblem as icon" bash -c "xprop -id $window _NET_WM_ICON | grep -q 'Icon (64 x 64)'"
check "page loaded" field_is pageLoaded true
check "__DV_LAUNCHER__ is true" field_is launcherFlag true
check "the five bindings exist" field_is bindings "function,function,function,function,function"
check "developer keys are cancelled and stopped" bash -c "[ '$(json blocked)' = true ] && [ '$(json reachedPage)' = 'u,I,Enter' ]"
check "other keys pass" field_is allowedPass true
check "the context menu event is cancelled" field_is menuCancelled true
check "the page uses no backdrop filter" field_is backdropRules none

mkdir -p "$here/screenshots"
timeout 20 import -window "$window" "$here/screenshots/window.png" 2>/dev/null
check "screenshot saved" test -s "$here/screenshots/window.png"

# Real input: F12 and a right click open nothing (no inspector, no menu).
before="$(visible_windows)"
xdotool mousemove --window "$window" 600 300 click 3
xdotool windowfocus --sync "$window" key F12 ctrl+shift+i 2>/dev/null
sleep 1
check "F12 and right click open no window" test "$(visible_windows)" = "$before"

# The drag follows the mouse until the button is released.
read -r drag_x drag_y <<<"$(json dragBar)"
xdotool mousemove --window "$window" "$drag_x" "$drag_y" mousedown 1 sleep 0.3 \
  mousemove_relative -- 40 30 sleep 0.3 mousemove_relative -- 20 10 sleep 0.3 mouseup 1
sleep 0.5
check "dvDragWindow moves the window with the mouse" \
  bash -c "xwininfo -id $window | grep -q 'Absolute upper-left X:  $(((screen_width - 1180) / 2 + 60))\$'"

# The folder chooser opens over the window; cancelling it leaves the window usable.
read -r dir_x dir_y <<<"$(json changeDir)"
xdotool mousemove --window "$window" "$dir_x" "$dir_y" click 1
chooser_open() { xdotool search --onlyvisible --name "^Выберите папку для установки DV Varer\$" >/dev/null 2>&1; }
chooser_closed() { ! chooser_open; }
check "dvPickFolder opens the folder chooser" wait_for 10 chooser_open
xdotool windowfocus --sync "$(xdotool search --onlyvisible --name '^Выберите папку' | head -n1)" key Escape 2>/dev/null
check "cancelling the chooser closes it" wait_for 10 chooser_closed

# Minimised, the page is hidden and stops polling; shown again, it polls at once.
check "the page starts visible" field_is visibility visible
reported() { grep -qx "$1" "$work/visibility.log"; }
xdotool windowminimize "$window"
check "minimised, the page is told it is hidden" wait_for 15 reported '/hidden/0/.*'
sleep 1.5
xdotool windowactivate "$window" 2>/dev/null
check "restored, the page polled at once and not while hidden" wait_for 15 reported '/visible/0/1'

# Close from the page: the process ends with 0 within 3 s and the local server is gone.
click_page() {  # click_page <probe field>: a real click on the page where the last report placed it
  local x y window_x window_y
  read -r x y <<<"$(json "$1")"
  window_x="$(xwininfo -id "$window" | sed -n 's/.*Absolute upper-left X: *//p')"
  window_y="$(xwininfo -id "$window" | sed -n 's/.*Absolute upper-left Y: *//p')"
  xdotool mousemove "$((window_x + x))" "$((window_y + y))" click 1
}
click_close() {  # on the page's close button
  click_page close
  status=""
}
click_close
check "dvCloseWindow ends the launcher within 3 s" exited_within 3
check "exit status 0 after close" test "${status:-x}" = 0
check "local server is shut down" bash -c "! curl -s -o /dev/null --max-time 2 '${address}api/state'"

# ---------- a termination signal closes the window the same way ----------
start signal
wait_for 30 grep -q '^DV_WINDOW_TEST_EVAL ' "$work/signal.err"
kill -TERM "$pid"
status=""
check "SIGTERM closes the window within 3 s" exited_within 3
check "exit status 0 after SIGTERM" test "${status:-x}" = 0

# ---------- while the game runs minimised, the page is let go ----------
# The game runs until the test leaves a file for it; a stand-in file manager records the folder
# it was asked to open. Each page the window builds runs the probe below, which waits for the
# page's first drawn state and calls the binding that answers without a window of its own; the
# others are used with real clicks.
game_dir="$work/game/install"
mkdir -p "$game_dir" "$work/game/bin"
# shellcheck disable=SC2016 # the stand-in game's own script, expanded when it runs
printf '#!/bin/sh\nfor i in $(seq 1 1200); do [ -e "%s/stop" ] && exit 0; sleep 0.1; done\n' "$work/game" \
  >"$game_dir/DV Varer.exe"
chmod +x "$game_dir/DV Varer.exe"
# shellcheck disable=SC2016 # the stand-in file manager's own script
printf '#!/bin/sh\nprintf "%%s" "$1" > "$HOME/opening" && mv "$HOME/opening" "$HOME/opened"\n' >"$work/game/bin/xdg-open"
chmod +x "$work/game/bin/xdg-open"
read -r -d '' page_probe <<'JS'
(async () => {
  const label = () => document.getElementById("ctaLabel").textContent;
  for (let i = 0; i < 300 && label() === "ПРОВЕРКА..."; i++) await new Promise((r) => setTimeout(r, 100));
  const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                         return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  const answers = [await window.dvOpenFolder(FOLDER)];
  return { label: label(), launcherFlag: window.__DV_LAUNCHER__ === true,
           bindings: ["dvDragWindow", "dvMinimizeWindow", "dvCloseWindow", "dvPickFolder", "dvOpenFolder"]
             .map((name) => typeof window[name]).join(","),
           answers: JSON.stringify(answers), close: rect("btnClose"), minimize: rect("btnMin"),
           changeDir: rect("btnChangeDir") };
})()
JS
page_probe=${page_probe//FOLDER/\"$work/game/opened folder\"}
PATH="$work/game/bin:$PATH" start game --install-dir "$game_dir"
page_reports() { sed -n 's/^DV_WINDOW_TEST_EVAL //p' "$work/game.err"; }
has_reports() { [ "$(page_reports | wc -l)" -ge "$1" ]; }
wait_for 30 has_reports 1
address="$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/game.out" | head -n1)"
window="$(xdotool search --name "^${title}\$" 2>/dev/null | head -n1)"
web_processes() {  # the web processes the launcher started
  ps -e -o pid=,ppid=,comm= | awk -v root="$pid" '{ parent[$1] = $2; comm[$1] = $3 }
    END { for (p in parent) if (comm[p] ~ /^WebKitWebProces/) for (q = p; q > 1; q = parent[q]) if (q == root) { print p; break } }'
}
no_web_process() { [ -z "$(web_processes)" ]; }
has_web_process() { [ -n "$(web_processes)" ]; }
api() { curl -s --max-time 5 -H 'Content-Type: application/json' "${address}api/$1" ${2:+-d "$2"}; }
state_is() { api state | grep -q "\"state\":\"$1\""; }
window_process() { pgrep -P "$pid" -x dv-window; }
# The web engine's library mapped into the window's process.
engine_mapped() { grep -q 'libwebkit2gtk' "/proc/$(window_process)/maps" 2>/dev/null; }
no_engine_mapped() { [ -n "$(window_process)" ] && ! engine_mapped; }
# Gone at once, or a moment later: the window made anew has the title and is minimised.
minimised_anew() { window="$(current_window)"; [ -n "$window" ] && minimised; }
check "the game's page came up" has_web_process
check "the window's process holds the web engine" engine_mapped
api settings '{"autoCheck":false}' >/dev/null
check "the game starts" bash -c "curl -s --max-time 5 -X POST '${address}api/play' | grep -q '\"ok\":true'"
# The launcher minimises its window itself.
check "minimised with the game running, the web process is gone within 5 s" wait_for 5 no_web_process
check "the window's process no longer maps the web engine" wait_for 5 no_engine_mapped
check "a minimised window stays" wait_for 5 minimised_anew
check "the launcher answers meanwhile" state_is running

report_of() { report="$(page_reports | sed -n "$1p")"; }
xdotool windowactivate "$window" 2>/dev/null
check "restored, the page is built again" wait_for 30 has_reports 2
report_of 2
check "the rebuilt page shows the game running at once" field_is label "В ИГРЕ"
check "the rebuilt page has the launcher flag and the five bindings" bash -c \
  "[ '$(json launcherFlag)' = true ] && [ '$(json bindings)' = function,function,function,function,function ]"
check "dvOpenFolder answers on the rebuilt page" field_is answers "[null]"
check "dvOpenFolder opened the folder" bash -c "[ \"\$(cat '$work/game/home/opened' 2>/dev/null)\" = '$work/game/opened folder' ]"
read -r dir_x dir_y <<<"$(json changeDir)"
xdotool mousemove --window "$window" "$dir_x" "$dir_y" click 1
check "dvPickFolder opens the chooser on the rebuilt page" wait_for 10 chooser_open
xdotool windowfocus --sync "$(xdotool search --onlyvisible --name '^Выберите папку' | head -n1)" key Escape 2>/dev/null
check "the chooser closes" wait_for 10 chooser_closed

# The rebuilt page's own button minimises the window. A second start of the launcher while the
# game runs minimised hands over and ends; the running launcher restores its window and builds
# its page again, as a restore does.
click_page minimize
check "dvMinimizeWindow minimises the rebuilt page's window, and the web process is gone" wait_for 5 no_web_process
check "the window is there, minimised" wait_for 5 minimised_anew
second_start() {
  HOME="$work/game/home" LOCALAPPDATA="$work/game/appdata" timeout 20 "$launcher" --port 0 \
    >"$work/second.out" 2>"$work/second.err"
}
check "the second start hands over and exits with status 0" second_start
check "the second start restores the window" wait_for 10 shown
check "the page is built again on the second start" wait_for 30 has_reports 3
report_of 3
check "that page shows the game running at once" field_is label "В ИГРЕ"

# Minimised again; the game ends while it is: the window stays minimised, the page is built
# again behind it and shows the end once the window is restored.
xdotool windowminimize "$window"
check "minimised again, the web process is gone again" wait_for 5 no_web_process
check "the window is there, minimised, again" wait_for 5 minimised_anew
touch "$work/game/stop"
check "the game's end is seen" wait_for 15 state_is ready
check "at the game's end the page is built again" wait_for 10 has_web_process
check "the window stays minimised at the game's end" minimised
xdotool windowactivate "$window" 2>/dev/null
check "restored after the game, the page answers" wait_for 30 has_reports 4
report_of 4
check "the page after the game is ready to play" field_is label "ИГРАТЬ"
click_close
check "dvCloseWindow on the rebuilt page ends the launcher within 3 s" exited_within 3
check "exit status 0 after that close" test "${status:-x}" = 0

# ---------- a page that cannot be built again ends the launcher, never a blank window ----------
# The web engine's process is ended as soon as it starts, as with an engine removed meanwhile.
rm -f "$work/game/stop"
PATH="$work/game/bin:$PATH" start lost --install-dir "$game_dir"
wait_for 30 grep -q '^DV_WINDOW_TEST_EVAL ' "$work/lost.err"
address="$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/lost.out" | head -n1)"
api settings '{"autoCheck":false}' >/dev/null
curl -s --max-time 5 -X POST "${address}api/play" >/dev/null
wait_for 5 no_web_process
wait_for 5 minimised_anew
( while :; do pkill -KILL -P "$(window_process)" -f WebKitWebProcess 2>/dev/null; sleep 0.01; done ) &
killer=$!
xdotool windowactivate "$window" 2>/dev/null
check "a page that cannot be built again ends the launcher within 15 s" exited_within 15
kill "$killer" 2>/dev/null; wait "$killer" 2>/dev/null
touch "$work/game/stop"
check "with status 1" test "${status:-x}" = 1
check "and both lines are logged" bash -c \
  "grep -q ' WebView2 недоступен для DV Rodu Vudivi\.\$' '$work/lost.err' &&
   grep -q ' Не удалось открыть окно DV Rodu Vudivi (WebView2)\.\$' '$work/lost.err'"
page_probe=""

# ---------- no display: the runtime-missing path ----------
mkdir -p "$work/nodisplay"
HOME="$work/nodisplay" DISPLAY="" WAYLAND_DISPLAY="" "$launcher" --port 0 >/dev/null 2>"$work/nodisplay.err"
status=$?
check "without a display the start-up fails with status 1" test "$status" = 1
check "without a display both lines are logged" bash -c \
  "grep -q ' WebView2 недоступен для DV Rodu Vudivi\.\$' '$work/nodisplay.err' &&
   grep -q ' Не удалось открыть окно DV Rodu Vudivi (WebView2)\.\$' '$work/nodisplay.err'"

# ---------- the window's own process is the launcher's to start ----------
before="$(visible_windows)"
HOME="$work/nodisplay" "$launcher" --dv-window-process "http://127.0.0.1:1/" "" 0 0 0 >/dev/null 2>&1
status=$?
check "started by hand as the window's process, without the launcher's socket, it ends with 2" test "$status" = 2
check "and opens no window" test "$(visible_windows)" = "$before"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
