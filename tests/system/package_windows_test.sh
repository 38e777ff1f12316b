#!/usr/bin/env bash
# scripts/package-windows and its installer under wine: refusals without the loader or the key,
# a test package made with the project's stand-in loader and a test key, a silent install (the
# files, the Start-menu shortcut, the entry in installed programs), the installed launcher
# opening its window, and a silent uninstall that leaves nothing behind.
# Usage: tests/system/package_windows_test.sh <windows build folder with window-test/>
set -uo pipefail
cd "$(dirname "$0")/../.."
build="$(cd "${1:?usage: package_windows_test.sh <windows build folder>}" && pwd)"
standin="$build/window-test/WebView2Loader.dll"
[ -f "$standin" ] || { echo "package_windows_test: $standin is missing" >&2; exit 2; }
# A key for test packages only: nobody holds its private half.
readonly test_key="ZHYtdGVzdC1wYWNrYWdlLWtleS1ub3QtZm9yLXVzZSE="

source tests/system/checks.sh

work="$(mktemp -d)"
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---------- refusals, before anything is built ----------
refuses() {  # refuses <text expected in the message> <arguments...>
  local expected="$1"
  shift
  local message
  message="$(DV_RELEASE_PUBKEY="" scripts/package-windows --out "$work/refused" "$@" 2>&1 >/dev/null)" && return 1
  grep -qF "$expected" <<<"$message" && [ ! -e "$work/refused" ]
}
check "no loader: refused, naming WebView2Loader.dll" refuses "WebView2Loader.dll is missing" --release-key "$test_key"
check "a loader that is not a DLL: refused" refuses "not a 64-bit Windows DLL" --loader /bin/sh --release-key "$test_key"
check "the stand-in outside a test package: refused" refuses "stand-in" --loader "$standin" --release-key "$test_key"
check "no release key: refused" refuses "release key is missing" --loader "$standin" --test-package

# ---------- the test package ----------
# Its update server is a closed loopback port: the installed launcher's checks stay on this machine.
scripts/package-windows --loader "$standin" --release-key "$test_key" --update-server http://127.0.0.1:9 \
  --test-package --out "$work/dist" >"$work/package.log" 2>&1
status=$?
cat "$work/package.log"
check "the test package is made" test "$status" = 0
zip_file="$(ls "$work"/dist/DVRoduVudivi-*-win64-TEST.zip 2>/dev/null | head -n1)"
installer="$(ls "$work"/dist/DVRoduVudiviSetup-*-TEST.exe 2>/dev/null | head -n1)"
check "zip and installer are named as test files" test -n "$zip_file" -a -n "$installer"
listing="$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip_file" 2>/dev/null)"
zip_has() { grep -q "/$1\$" <<<"$listing"; }
for file in dvlauncher.exe WebView2Loader.dll TEST-PACKAGE.txt licenses/curl.txt licenses/libsodium.txt \
  licenses/cpp-httplib.txt licenses/nlohmann-json.txt licenses/fmt.txt licenses/mingw-w64-runtime.txt \
  licenses/gcc-runtime.txt; do
  check "the zip holds $file" zip_has "$file"
done

# ---------- silent install ----------
wineboot -i >/dev/null 2>&1
user="$(id -un)"
profile="$WINEPREFIX/drive_c/users/$user"
target="$profile/AppData/Local/Programs/DV Rodu Vudivi"
shortcut="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/DV Rodu Vudivi.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\DVRoduVudivi'
timeout 120 wine "$installer" /S
wineserver -w
for file in dvlauncher.exe WebView2Loader.dll uninstall.exe TEST-PACKAGE.txt licenses/curl.txt; do
  check "installed: $file" test -f "$target/$file"
done
check "installed: the Start-menu shortcut" test -f "$shortcut"
# Exported as a .reg file (UTF-16): the console's code page would mangle the Russian name.
wine reg export "$key" "$(winepath -w "$work/entry.reg")" /y >/dev/null 2>&1
entry="$(iconv -f UTF-16 -t UTF-8 "$work/entry.reg" 2>/dev/null | tr -d '\r')"
value_is() { grep -qE "^\"$1\"=$2\$" <<<"$entry"; }
check "entry: the name says test package" value_is DisplayName '"DV Rodu Vudivi \(тестовый пакет\)"'
check "entry: publisher" value_is Publisher '"Drevanta Games"'
check "entry: version" value_is DisplayVersion '"[0-9.]+"'
check "entry: uninstaller" value_is UninstallString \
  '"\\"C:\\\\users\\\\'"$user"'\\\\AppData\\\\Local\\\\Programs\\\\DV Rodu Vudivi\\\\uninstall.exe\\""'
check "entry: size" value_is EstimatedSize 'dword:[0-9a-f]{8}'

# The installed launcher opens its window (the stand-in's) and ends on the system close command.
if command -v xvfb-run >/dev/null; then
  wineserver -k 2>/dev/null  # the next wineserver starts with the display
  (cd "$target" && DV_WEBVIEW2_STANDIN_CLOSE_MS=1500 timeout 90 xvfb-run -a -s "-screen 0 1600x1000x24" \
    wine dvlauncher.exe --port 0) >"$work/run.out" 2>"$work/run.err"
  status=$?
  wineserver -k 2>/dev/null
  check "the installed launcher opens its window and closes with status 0" test "$status" = 0
fi

# ---------- silent uninstall ----------
timeout 120 wine "$target/uninstall.exe" /S
wineserver -w
check "uninstalled: the install folder is gone" test ! -e "$target"
check "uninstalled: the shortcut is gone" test ! -e "$shortcut"
check "uninstalled: the entry is gone" bash -c "! wine reg query '$key' >/dev/null 2>&1"

size="$(du -k "$installer" | cut -f1)"
echo "installer: $size KiB; zip: $(du -k "$zip_file" | cut -f1) KiB"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
