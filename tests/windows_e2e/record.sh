#!/usr/bin/env bash
# A recording made end to end by vornu.exe under wine, the way a user makes one from the tray:
# the stand-in service on this machine (plain HTTP), an API key in wine's Credential Manager,
# PulseAudio's sine source as the microphone. The tray menu opens as a right click opens it (the
# notification area's WM_CONTEXTMENU callback posted to the tray window) and its items are picked
# with the keyboard inside the menu, so the menu itself sends the command; dialogs are answered
# through their windows. Checks what the service received (every microphone chunk a 16 kHz mono
# FLAC of the sine, one finish, done), the computer audio's fate in app.log, the WebView2 notice
# shown once, and a quit from the tray while recording (asks, stops, uploads, ends with 0).
# Prints the start-to-tray time, the resident memory idle in the tray and the CPU cost.
#
# Run by scripts/test-windows inside its wine session: WINEPREFIX, PULSE_SERVER and the build
# folder set up there. Usage: record.sh BUILD DISPLAY
#   VORNU_E2E_IDLE_SECONDS   how long the program sits idle in the tray before the memory figure (20)
#   VORNU_E2E_SCREENSHOT     a file to save a screenshot of the wine desktop with the tray in
#   VORNU_E2E_STAND_IN       a stand_in_service built already (else it is built in BUILD/host)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$1
display=$2
work=$build/e2e
idle=${VORNU_E2E_IDLE_SECONDS:-20}
record_seconds=40
frequency=440
rm -rf "$work" && mkdir -p "$work"
export DISPLAY=$display

failures=()
check() {  # check WHAT CONDITION…: records a failure when the condition is false
  local what=$1
  shift
  if "$@"; then echo "   ok: $what"; else echo "   FAILED: $what"; failures+=("$what"); fi
}

echo "== end to end: build the helpers"
jobs=${VORNU_WINDOWS_JOBS:-2}
service=${VORNU_E2E_STAND_IN:-}
if [ -z "$service" ]; then
  host=$build/host
  # Unoptimised: the stand-in's speed does not matter here, its build time does.
  cmake -S "$root" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_UNITY_BUILD=ON \
    -DVORNU_TESTS=ON -DVORNU_TOOLS=OFF >/dev/null
  cmake --build "$host" -j"$jobs" --target stand_in_service >"$work/host-build.log" 2>&1 ||
    { tail -20 "$work/host-build.log"; exit 1; }
  service=$host/tools/stand_in_service
fi
g++ -std=c++20 -O2 -o "$work/flac_probe" "$here/flac_probe.cpp" -lFLAC
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static -o "$work/driver.exe" "$here/driver.cpp" -ladvapi32 -luser32

service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  if [ -n "${sine_module:-}" ]; then pactl unload-module "$sine_module" 2>/dev/null || true; fi
}
trap cleanup EXIT

"$service" --http --url-file "$work/url" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(cat "$work/url")
echo "stand-in service at $url"

# Through a file: the program the driver starts inherits its output, and a pipe would stay open
# as long as the program runs.
driver() {
  local rc=0
  timeout 120 wine "$work/driver.exe" "$@" >"$work/driver.out" 2>>"$work/driver.log" </dev/null || rc=$?
  tr -d '\r' <"$work/driver.out"
  return $rc
}
recordings() { curl -sf --max-time 10 "$url/_stand_in/recordings"; }

# The program's own credential entry: its identifier as the target, "apiKey" as the user.
identifier=$(sed -n 's/.*identifier = "\(.*\)";/\1/p' "$root/config/build.hpp")
prefix=$(sed -n 's/.*api_key_prefix = "\(.*\)";/\1/p' "$root/config/build.hpp")
driver put-key "$identifier" apiKey "${prefix}e2e_wine"
# A user who has agreed to recording and finished the first-run setup.
consent=$(sed -n 's/.*current_consent_version = \([0-9]*\);/\1/p' "$root/app/shell/settings_store.hpp")
roaming=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/$identifier
mkdir -p "$roaming"
echo "{\"consentGiven\":true,\"consentVersion\":$consent,\"appSetupDone\":true}" >"$roaming/settings.json"

# The sine as the default microphone; the silent one the other tests use comes back afterwards.
# (A sine played into the silent output, its monitor as the source: wine reads the sine source
# module's own output with gaps of silence.)
sine_module=$(pactl load-module module-sine sink=speakers frequency=$frequency)
pactl set-default-source speakers.monitor

# The program in the wine desktop's session, as the shell's tests run it.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d vornu /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v vornu /d 1280x800 /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
log=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/$identifier/logs/app.log
log_from=$( [ -f "$log" ] && stat -c %s "$log" || echo 0)
new_log() { tail -c +$((log_from + 1)) "$log" 2>/dev/null | tr -d '\r'; }
started_at_least() { [ "$(new_log | grep -c ': started ours=' || true)" -ge "$1" ]; }
wait_until() {  # wait_until SECONDS COMMAND…
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}
exe=$(winepath -w "$build/vornu.exe")
# The desktop's process starts with the first program of the session: it is not the program's cost.
driver dialogs none none >/dev/null 2>&1 || true

echo "== end to end: start into the tray"
VORNU_SERVER_URL_OVERRIDE=$url driver start "$exe" 90 >"$work/started" || true
started=$(cat "$work/started")
echo "$started"
check "the program shows its tray window" grep -q '^tray window after' <<<"$started"
[ ${#failures[@]} -eq 0 ] || { echo "end to end: FAILED (driver: $(tail -3 "$work/driver.log"))"; exit 1; }

# The program's process as this machine sees it: a wine process of this prefix running vornu.exe.
program_pid=""
for p in $(pgrep -f 'vornu\.exe' || true); do
  if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then program_pid=$p; fi
done
cpu_ticks() { awk '{print $14 + $15}' "/proc/$program_pid/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$program_pid/status"; }
hz=$(getconf CLK_TCK)

echo "== end to end: the WebView2 notice"
# Without the runtime a window shows nothing: the program says so once (its first window may
# come with the start; else "Open Vornu" opens one), and the tray keeps working.
sleep 3
notices=$(driver dialogs Vornu WebView2)
if [ "$notices" = 0 ]; then
  driver menu DOWN 3 20 || true  # "Open Vornu", below the status line and the toggle
  sleep 3
  notices=$(driver dialogs Vornu WebView2)
fi
check "the WebView2 notice is shown once" [ "$notices" = 1 ]
driver menu DOWN 3 20 || true  # a second window opened: no second notice
sleep 2
check "a second window brings no second notice" [ "$(driver dialogs Vornu WebView2)" = 1 ]
driver dialog Vornu WebView2 cancel 20 || true
sleep 1
check "the notice's \"Not now\" closes it" [ "$(driver dialogs Vornu WebView2)" = 0 ]
if [ -n "${VORNU_E2E_SCREENSHOT:-}" ]; then import -window root -display "$display" "$VORNU_E2E_SCREENSHOT"; fi

sleep "$idle"
idle_rss=""
[ -n "$program_pid" ] && idle_rss=$(rss_kib)

echo "== end to end: a recording from the tray"
[ -n "$program_pid" ] && ticks_before=$(cpu_ticks)
check "the tray menu opens and its \"Start recording\" is chosen" driver menu DOWN 2 20  # below the status line
check "the recording starts" wait_until 30 started_at_least 1
sleep "$record_seconds"
check "the tray menu's \"Stop recording\" is chosen" driver menu DOWN 2 20
[ -n "$program_pid" ] && ticks_after=$(cpu_ticks)
first=""
for _ in $(seq 120); do
  recordings >"$work/recordings.json" || true
  first=$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); if (r[0] && r[0].status === "done") console.log(r[0].id)' "$work/recordings.json" 2>/dev/null || true)
  [ -n "$first" ] && break
  sleep 0.5
done
check "the service has the recording with status done" [ -n "$first" ]

# Checks one recording's microphone chunks, finishes and computer-audio track; prints the seconds.
check_recording() {
  local id=$1 at=$2
  node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).find(x => x.id === process.argv[2]);
    console.log(r.chunks.ours.join(" ")); console.log(r.chunks.theirs.length); console.log(r.finishes.length);' \
    "$work/recordings.json" "$id" >"$work/$at.summary"
  local ours theirs finishes
  ours=$(sed -n 1p "$work/$at.summary")
  theirs=$(sed -n 2p "$work/$at.summary")
  finishes=$(sed -n 3p "$work/$at.summary")
  check "$at: microphone chunks were uploaded ($ours)" [ -n "$ours" ]
  check "$at: one finish" [ "$finishes" = 1 ]
  local files=()
  for n in $ours; do
    curl -sf --max-time 10 -o "$work/$at-$n.flac" "$url/_stand_in/chunks/$id/ours/$n"
    files+=("$work/$at-$n.flac")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  "$work/flac_probe" "${files[@]}" >"$work/$at.probe" || true
  cat "$work/$at.probe" | sed "s|$work/||; s|^|   |"
  check "$at: every chunk a 16 kHz mono FLAC of the ${frequency} Hz sine" \
    awk -v f=$frequency '$2 != 16000 || $3 != 1 || $6 < f - 5 || $6 > f + 5 {bad = 1} END {exit bad || NR == 0}' "$work/$at.probe"
  awk '{s += $5 / $2} END {printf "   %s: %.1f s of microphone audio\n", at, s}' at="$at" "$work/$at.probe"
  # The computer audio: recorded, or skipped with what wine answered and the recording goes on.
  local line
  line=$(new_log | grep "session $id: started" | head -1 || true)
  echo "   log: ${line#*] }"
  if grep -q 'theirs=unavailable' <<<"$line"; then
    check "$at: the computer audio is skipped with wine's HRESULT" grep -Eqi 'theirs=unavailable \(.*0x(88890003|80070002|80004001)' <<<"$line"
    check "$at: no computer-audio chunk" [ "$theirs" = 0 ]
  else
    check "$at: the computer audio track was recorded" [ "$theirs" -gt 0 ]
  fi
}
if [ -n "$first" ]; then
  check_recording "$first" recording
  secs=$(awk '{s += $5 / $2} END {print s}' "$work/recording.probe")
  check "recording: about ${record_seconds} s of audio" awk -v s="$secs" -v w=$record_seconds 'BEGIN {exit !(s > w - 5 && s < w + 10)}'
fi

echo "== end to end: quit from the tray while recording"
check "the tray menu starts a second recording" driver menu DOWN 2 20
check "the second recording starts" wait_until 30 started_at_least 2
sleep 8
windows_pid=$(driver pid)
check "the tray menu's \"Quit Vornu\" is chosen" driver menu UP 1 20  # the menu's last item
check "quitting while recording asks" driver dialog "Recording in progress" "Stop the recording" ok 20
ended=$(driver wait-exit "$windows_pid" 120 || true)
check "the program ends with 0 after the upload ($ended)" [ "$ended" = "exit code 0" ]
recordings >"$work/recordings.json" || true
second=$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); const s = r.find(x => x.id !== process.argv[2]); if (s) console.log(s.id + " " + s.status)' "$work/recordings.json" "$first" 2>/dev/null || true)
check "the quit's recording reached the service ($second)" [ -n "$second" ]
[ -n "$second" ] && check_recording "${second%% *}" quit

echo "== end to end: figures"
echo "$started" | sed 's/^/   start to /'
[ -n "$idle_rss" ] && echo "   resident memory idle in the tray after $((idle + 12)) s: $((idle_rss / 1024)) MiB"
if [ -n "${ticks_before:-}" ] && [ -n "${ticks_after:-}" ] && [ -n "${secs:-}" ]; then
  awk -v t=$((ticks_after - ticks_before)) -v hz="$hz" -v s="$secs" \
    'BEGIN {printf "   CPU of the program while recording: %.2f s for %.1f s, %.0f s per hour (wine included, wineserver not)\n", t / hz, s, t / hz * 3600 / s}'
fi
wine reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f >/dev/null 2>&1 || true
if [ ${#failures[@]} -gt 0 ]; then
  echo "end to end: FAILED: ${failures[*]} (logs in $work, app.log in the prefix)"
  cp "$log" "$work/app.log" 2>/dev/null || true
  exit 1
fi
echo "end to end: passed"
