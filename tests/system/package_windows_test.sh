#!/usr/bin/env bash
# scripts/package-windows and its installer under wine: refusals (a loader that is not one, the
# stand-in outside a test package, no release key, a signing certificate that cannot be opened);
# a test package without any loader, signed with a throw-away code-signing CA, whose three
# signed files verify against that CA (and a changed file does not); a silent install (the files,
# the Start-menu shortcut, the entry in installed programs); the installed launcher finding the
# stand-in runtime through the registry and opening its window; a silent uninstall that leaves
# nothing behind; and a test package with the stand-in loader, which ships it. The time stamps
# come from a throw-away RFC 3161 service on a loopback port.
# Usage: tests/system/package_windows_test.sh <windows build folder with window-test/ and runtime-standin/>
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 2
build="$(cd "${1:?usage: package_windows_test.sh <windows build folder>}" && pwd)"
standin="$build/window-test/WebView2Loader.dll"
runtime_standin="$build/runtime-standin/EmbeddedBrowserWebView.dll"
for file in "$standin" "$runtime_standin"; do
  [ -f "$file" ] || { echo "package_windows_test: $file is missing" >&2; exit 2; }
done
# A key for test packages only: nobody holds its private half.
readonly test_key="ZHYtdGVzdC1wYWNrYWdlLWtleS1ub3QtZm9yLXVzZSE="

source tests/system/checks.sh

work="$(mktemp -d)"
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
tsa_pid=""
cleanup() {
  [ -n "$tsa_pid" ] && kill "$tsa_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---------- a throw-away code-signing CA and a certificate it issued ----------
signing="$work/signing"
mkdir -p "$signing"
DV_SIGN_PASSWORD="test only: $(date +%s%N)"
export DV_SIGN_PASSWORD
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=DV test code-signing CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$signing/ca.key" -out "$signing/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=DV test publisher" \
  -keyout "$signing/signer.key" -out "$signing/signer.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >"$signing/signer.ext"
openssl x509 -req -in "$signing/signer.csr" -CA "$signing/ca.pem" -CAkey "$signing/ca.key" -CAcreateserial \
  -days 2 -extfile "$signing/signer.ext" -out "$signing/signer.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$signing/signer.key" -in "$signing/signer.pem" -certfile "$signing/ca.pem" \
  -passout env:DV_SIGN_PASSWORD -out "$signing/signer.p12"
# A time-stamping authority certified by the same CA, answering RFC 3161 requests on a loopback
# port through openssl ts.
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' \
  >"$signing/tsa.ext"
openssl req -newkey rsa:2048 -nodes -subj "/CN=DV test time stamps" \
  -keyout "$signing/tsa.key" -out "$signing/tsa.csr" 2>/dev/null
openssl x509 -req -in "$signing/tsa.csr" -CA "$signing/ca.pem" -CAkey "$signing/ca.key" -CAcreateserial \
  -days 2 -extfile "$signing/tsa.ext" -out "$signing/tsa.pem" 2>/dev/null
echo 01 >"$signing/tsa.serial"
cat >"$signing/tsa.cnf" <<EOF
[ tsa ]
serial = $signing/tsa.serial
signer_cert = $signing/tsa.pem
signer_key = $signing/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
cat >"$signing/tsa.py" <<'EOF'
import http.server, os, subprocess, sys
class TimeStamps(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(min(int(self.headers.get("Content-Length", 0)), 65536))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", sys.argv[2], "-section", "tsa",
                                "-queryfile", "/dev/stdin"], input=query, capture_output=True, timeout=30)
        self.send_response(200 if reply.returncode == 0 else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), TimeStamps)
with open(sys.argv[1] + ".tmp", "w") as f: f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
EOF
python3 "$signing/tsa.py" "$signing/tsa.port" "$signing/tsa.cnf" &
tsa_pid=$!
for _ in $(seq 1 50); do [ -s "$signing/tsa.port" ] && break; sleep 0.1; done
tsa_url="http://127.0.0.1:$(cat "$signing/tsa.port" 2>/dev/null)/"
# A CA that issued nothing here.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=DV unrelated CA" \
  -keyout "$signing/other.key" -out "$signing/other.pem" 2>/dev/null

# ---------- refusals, before anything is built ----------
refuses() {  # refuses <text expected in the message> <arguments...>
  local expected="$1"
  shift
  local message
  message="$(DV_RELEASE_PUBKEY="" scripts/package-windows --out "$work/refused" "$@" 2>&1 >/dev/null)" && return 1
  grep -qF "$expected" <<<"$message" && [ ! -e "$work/refused" ]
}
check "a loader that is not a DLL: refused" refuses "not a 64-bit Windows DLL" --loader /bin/sh --release-key "$test_key"
check "the stand-in outside a test package: refused" refuses "stand-in" --loader "$standin" --release-key "$test_key"
check "no release key: refused" refuses "release key is missing" --test-package
refuses_wrong_password() { DV_SIGN_PASSWORD=wrong refuses "$@"; }
check "a signing certificate with the wrong password: refused" \
  refuses_wrong_password "cannot be opened" --sign-pkcs12 "$signing/signer.p12" --release-key "$test_key"
check "a time-stamping service without a certificate: refused" \
  refuses "needs --sign-pkcs12" --timestamp-url http://127.0.0.1:9/ --release-key "$test_key"

# ---------- the test package: no loader, signed ----------
# Its update server is a closed loopback port: the installed launcher's checks stay on this machine.
scripts/package-windows --release-key "$test_key" --update-server http://127.0.0.1:9 \
  --sign-pkcs12 "$signing/signer.p12" --timestamp-url "$tsa_url" --test-package --out "$work/dist" \
  >"$work/package.log" 2>&1
status=$?
cat "$work/package.log"
check "the test package is made" test "$status" = 0
check "signed: no line saying the package is unsigned" bash -c "! grep -q unsigned '$work/package.log'"
# The first file a pattern matched, or nothing when it matched none.
first_file() { [ -e "$1" ] && printf '%s\n' "$1"; }
zip_file="$(first_file "$work"/dist/DVRoduVudivi-*-win64-TEST.zip)"
installer="$(first_file "$work"/dist/DVRoduVudiviSetup-*-TEST.exe)"
check "zip and installer are named as test files" test -n "$zip_file" -a -n "$installer"
listing="$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip_file" 2>/dev/null)"
zip_has() { grep -q "/$1\$" <<<"$listing"; }
for file in dvlauncher.exe TEST-PACKAGE.txt licenses/curl.txt licenses/libsodium.txt \
  licenses/cpp-httplib.txt licenses/nlohmann-json.txt licenses/fmt.txt licenses/mingw-w64-runtime.txt \
  licenses/gcc-runtime.txt; do
  check "the zip holds $file" zip_has "$file"
done
check "the zip holds no loader" bash -c "! grep -q 'WebView2Loader' <<<'$listing'"

verifies() {  # verifies <CA file> <signed file>: the signature and its time stamp
  osslsigncode verify -CAfile "$1" -TSA-CAfile "$1" -in "$2" >"$work/verify.log" 2>&1 &&
    grep -q "Timestamp Server Signature verification: ok" "$work/verify.log"
}
mkdir -p "$work/unzipped"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip_file" "$work/unzipped"
zipped_exe="$(first_file "$work"/unzipped/*/dvlauncher.exe)"
check "signature: dvlauncher.exe in the zip verifies against the test CA, time-stamped" verifies "$signing/ca.pem" "$zipped_exe"
check "signature: the installer verifies against the test CA, time-stamped" verifies "$signing/ca.pem" "$installer"
check "signature: not against an unrelated CA" bash -c \
  "! osslsigncode verify -CAfile '$signing/other.pem' -in '$installer' >/dev/null 2>&1"
cp "$zipped_exe" "$work/changed.exe"
size="$(stat -c %s "$work/changed.exe")"
printf 'X' | dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
check "signature: a file changed after signing is refused" bash -c \
  "! osslsigncode verify -CAfile '$signing/ca.pem' -in '$work/changed.exe' >/dev/null 2>&1"

# ---------- silent install ----------
wineboot -i >/dev/null 2>&1
user="$(id -un)"
profile="$WINEPREFIX/drive_c/users/$user"
target="$profile/AppData/Local/Programs/DV Rodu Vudivi"
shortcut="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/DV Rodu Vudivi.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\DVRoduVudivi'
timeout 120 wine "$installer" /S
wineserver -w
for file in dvlauncher.exe uninstall.exe TEST-PACKAGE.txt licenses/curl.txt; do
  check "installed: $file" test -f "$target/$file"
done
check "installed: no loader" test ! -e "$target/WebView2Loader.dll"
check "signature: the uninstaller the installer wrote verifies against the test CA, time-stamped" \
  verifies "$signing/ca.pem" "$target/uninstall.exe"
check "installed: the Start-menu shortcut" test -f "$shortcut"
# Exported as a .reg file (UTF-16): the console's code page would mangle the Russian name.
wine reg export "$key" "$(winepath -w "$work/entry.reg")" /y >/dev/null 2>&1
entry="$(iconv -f UTF-16 -t UTF-8 "$work/entry.reg" 2>/dev/null | tr -d '\r')"
value_is() { grep -qE "^\"$1\"=$2\$" <<<"$entry"; }
check "entry: the name says test package" value_is DisplayName '"DV Rodu Vudivi \(тестовый пакет\)"'
check "entry: publisher" value_is Publisher '"Drevanta Games"'
check "entry: version" value_is DisplayVersion '"[0-9.]+"'
# shellcheck disable=SC1003 # a Windows path: the backslash before the quote is the path's
check "entry: uninstaller" value_is UninstallString \
  '"\\"C:\\\\users\\\\'"$user"'\\\\AppData\\\\Local\\\\Programs\\\\DV Rodu Vudivi\\\\uninstall.exe\\""'
check "entry: size" value_is EstimatedSize 'dword:[0-9a-f]{8}'

# The installed launcher finds the stand-in runtime, registered for this user as the runtime's
# installer registers it, opens its window and ends on the system close command.
runtime_folder="$WINEPREFIX/drive_c/WebView2Runtime/121.0.2277.83"
mkdir -p "$runtime_folder/EBWebView/x64"
cp "$runtime_standin" "$runtime_folder/EBWebView/x64/"
channel='{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
wine reg add "HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\$channel" /v pv /t REG_SZ /d 121.0.2277.83 /f >/dev/null 2>&1
wine reg add "HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\$channel" /v EBWebView /t REG_SZ \
  /d 'C:\WebView2Runtime\121.0.2277.83' /f >/dev/null 2>&1
if command -v xvfb-run >/dev/null; then
  journal="$work/journal.jsonl"
  # winepath starts a wineserver without the display, which a launcher started within its few
  # seconds of idle life would join and then find no display: the name is made first.
  journal_windows="$(winepath -w "$journal" 2>/dev/null)"
  wineserver -k 2>/dev/null  # the next wineserver starts with the display
  (cd "$target" && DV_WEBVIEW2_STANDIN_JOURNAL="$journal_windows" DV_WEBVIEW2_STANDIN_CLOSE_MS=1500 \
    timeout 90 xvfb-run -a -s "-screen 0 1600x1000x24" wine dvlauncher.exe --port 0) >"$work/run.out" 2>"$work/run.err"
  status=$?
  wineserver -k 2>/dev/null
  check "the installed launcher opens its window and closes with status 0" test "$status" = 0
  check "the installed launcher reached the runtime registered for the user" \
    bash -c "grep '\"event\":\"environment\"' '$journal' | grep -q '\"entry\":\"runtime\",\"runtimeType\":0'"
  check "the installed launcher navigated its window" grep -q '"event":"navigate"' "$journal"
fi

# ---------- uninstall, and the game the launcher installed ----------
# The game as the launcher leaves it installed: its files (one beyond the fixed names, listed by
# its release), the player's profile, its uninstall entry naming the launcher (or another copy of
# it) and its links on the desktop and in the Start menu.
game="$profile/Games/DV Varer"
# shellcheck disable=SC1003 # a Windows path: the backslash before the quote is the path's
game_windows='C:\users\'"$user"'\Games\DV Varer'
game_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\DVVarer'
desktop_link="$profile/Desktop/DV Varer.lnk"
menu_folder="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/DV Varer"
# The prefix's desktop may be a link to the real home's: the links below go into the prefix only.
if [ -L "$profile/Desktop" ]; then rm "$profile/Desktop" && mkdir "$profile/Desktop"; fi
plant_game() {  # plant_game <launcher path in the entry, Windows form>
  mkdir -p "$game/data" "$menu_folder"
  printf 'game' >"$game/DV Varer.exe"
  printf 'data' >"$game/data/0.pak"
  printf '{}' >"$game/profile.json"
  printf '{"version":"1.0.0"}' >"$game/.dv_installed.json"
  printf '{"format":1,"files":["DV Varer.exe","data/0.pak"]}' >"$game/.dv_files.json"
  printf 'link' >"$desktop_link"
  printf 'link' >"$menu_folder/DV Varer.lnk"
  printf 'link' >"$menu_folder/Удалить DV Varer.lnk"
  local command="\"$1\" --uninstall --install-dir \"$game_windows\""
  local escaped="${command//\\/\\\\}"
  escaped="${escaped//\"/\\\"}"
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n"UninstallString"="%s"\r\n"QuietUninstallString"="%s --quiet"\r\n' \
    "${game_key/HKCU/HKEY_CURRENT_USER}" "$escaped" "$escaped" >"$work/game.reg"
  # On a busy machine an import has been seen to leave nothing: it is asked again, a few times.
  for _ in 1 2 3 4 5; do
    wine regedit /S "$(winepath -w "$work/game.reg" 2>/dev/null)" >/dev/null 2>&1
    wineserver -w
    game_entry_exists && return 0
  done
}
uninstall_launcher() {  # uninstall_launcher <uninstaller arguments...>
  timeout 120 wine "$target/uninstall.exe" "$@"
  wineserver -w
}
not() { ! "$@"; }
game_entry_exists() { wine reg query "$game_key" >/dev/null 2>&1; }
game_links_exist() { [ -e "$desktop_link" ] || [ -e "$menu_folder" ]; }
# shellcheck disable=SC1003 # a Windows path: the backslash before the quote is the path's
launcher_windows='C:\users\'"$user"'\AppData\Local\Programs\DV Rodu Vudivi\dvlauncher.exe'

# Silent: the answer is No. The game's files stay; its entry and links, which would start the
# removed launcher, go.
plant_game "$launcher_windows"
check "game planted: its entry is registered" game_entry_exists
uninstall_launcher /S
check "uninstalled: the install folder is gone" test ! -e "$target"
check "uninstalled: the shortcut is gone" test ! -e "$shortcut"
check "uninstalled: the entry is gone" bash -c "! wine reg query '$key' >/dev/null 2>&1"
check "silent uninstall: the game's files stay" test -f "$game/DV Varer.exe" -a -f "$game/data/0.pak"
check "silent uninstall: the game's entry is gone" not game_entry_exists
check "silent uninstall: the game's links are gone" not game_links_exist

# Yes: the game's own quiet uninstall removes its files, the listed one beyond the fixed names
# too, and keeps the profile.
timeout 120 wine "$installer" /S
wineserver -w
plant_game "$launcher_windows"
check "game planted again: its entry is registered" game_entry_exists
uninstall_launcher /S /GAME=remove
check "uninstall with the game: the launcher's folder is gone" test ! -e "$target"
check "uninstall with the game: the game's files are gone" test ! -e "$game/DV Varer.exe" -a ! -e "$game/data"
check "uninstall with the game: the profile stays" test -f "$game/profile.json"
check "uninstall with the game: the game's entry is gone" not game_entry_exists
check "uninstall with the game: the game's links are gone" not game_links_exist

# An entry that another copy of the launcher made is that copy's: it stays, and so do the links.
timeout 120 wine "$installer" /S
wineserver -w
rm -rf "$game"
plant_game 'C:\Other\dvlauncher.exe'
uninstall_launcher /S /GAME=remove
check "another launcher's game: its files stay" test -f "$game/data/0.pak"
check "another launcher's game: its entry stays" game_entry_exists
check "another launcher's game: its links stay" game_links_exist

echo "signed package: installer $(du -k "$installer" | cut -f1) KiB ($(stat -c %s "$installer") bytes)," \
  "zip $(du -k "$zip_file" | cut -f1) KiB ($(stat -c %s "$zip_file") bytes)"

# ---------- a test package with the stand-in loader: shipped beside the launcher ----------
scripts/package-windows --loader "$standin" --release-key "$test_key" --update-server http://127.0.0.1:9 \
  --test-package --out "$work/dist-loader" >"$work/package-loader.log" 2>&1
status=$?
check "the test package with a loader is made" test "$status" = 0
check "unsigned: one line says so" test "$(grep -c unsigned "$work/package-loader.log")" = 1
loader_zip="$(first_file "$work"/dist-loader/DVRoduVudivi-*-win64-TEST.zip)"
listing="$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$loader_zip" 2>/dev/null)"
check "the zip with a loader holds WebView2Loader.dll" zip_has WebView2Loader.dll
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
