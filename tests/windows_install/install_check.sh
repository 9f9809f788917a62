#!/usr/bin/env bash
# The installer as a user and the updater run it, under wine on a virtual desktop: the passive
# install (/P) puts vornu.exe in the local programs folder and starts nothing; the installed
# program starts, registers open at login and the vornu link scheme, shows its tray icon, and a
# second start hands its link over and ends; a passive install over it with the relaunch marker
# of an update starts the program again; the uninstaller removes the program, its Run entry and
# its class, and keeps the user's data folders.
# Usage: install_check.sh BUILD DISPLAY: in a fresh prefix of its own (BUILD/wine-prefix-install:
# what the test programs left in theirs, such as the program's own first start, counts for
# nothing), with wine's settings of the caller's environment (WINEDEBUG, WINEDLLOVERRIDES).
# Prints one line per failed check and ends with 1 when any failed. Screenshots of the desktop
# with the tray icon stays in BUILD/install-check/ (look at it; commit nothing of it).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: install_check.sh BUILD DISPLAY}" && pwd)
display=${2:-}
echo "-- install check"
if [ -z "$display" ]; then
  echo "   skipped: no display (Xvfb): the installed program's tray needs a desktop"
  exit 0
fi
export DISPLAY=$display WINEPREFIX=$build/wine-prefix-install WINEARCH=win64
out=$build/install-check
rm -rf "$out" && mkdir -p "$out"
installer=$(ls "$build"/vornu-*-setup.exe 2>/dev/null | head -1)
version=$(basename "$installer" | sed -n 's/^vornu-\(.*\)-setup\.exe$/\1/p')
failures=0
fail() { echo "   install check: $*"; failures=$((failures + 1)); }
. "$here/wine_prefix.sh"
# wine 8's tasklist lists nothing: the installed program's processes of this prefix, from /proc.
program_runs() {
  local pid
  for pid in $(pgrep -f 'Programs.Vornu.vornu\.exe' 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
program_ended() { ! program_runs; }
shot() { import -display "$display" -window root "$out/$1.png" 2>/dev/null; }

[ -n "$installer" ] || { echo "   install check: no installer in $build"; exit 1; }
fresh_prefix || { echo "   install check: wine cannot make a prefix"; exit 1; }
roaming_dir=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)
[ -d "$local_dir" ] || { echo "   install check: no local application-data folder ($local_win)"; exit 1; }
inst_win="$local_win\\Programs\\Vornu"
inst_dir=$local_dir/Programs/Vornu
exe_win="$inst_win\\vornu.exe"
start_menu_link="$roaming_dir/Microsoft/Windows/Start Menu/Programs/Vornu.lnk"
data_dir=$local_dir/com.kestranlabs.vornu
app_log=$data_dir/logs/app.log
run_key='Software\Microsoft\Windows\CurrentVersion\Run'
class_key='HKCU\Software\Classes\vornu'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.kestranlabs.vornu'
echo "   passive install of $(basename "$installer")"
cp "$installer" "$out/"
if ! timeout 180 wine "$out/$(basename "$installer")" /P >"$out/installer.log" 2>&1; then
  fail "the passive installer did not end by itself with 0 within 180 s (it asked something?)"
fi
[ -f "$inst_dir/vornu.exe" ] || fail "no $inst_win\\vornu.exe after the install"
[ -f "$inst_dir/uninstall.exe" ] || fail "no uninstaller after the install"
[ -f "$inst_dir/THIRD-PARTY-NOTICES.txt" ] || fail "no THIRD-PARTY-NOTICES.txt beside the program"
[ -f "$start_menu_link" ] || fail "no Start-menu entry"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "the uninstall entry does not say version $version"
sleep 2
# Without a relaunch marker the installer starts nothing.
program_runs && fail "the passive install without a relaunch marker started the program"
[ -e "$app_log" ] && fail "the program ran right after a plain passive install"

echo "   the installed program"
wine "$exe_win" >"$out/program.log" 2>&1 &
wait_for 90 log_has "Vornu $version on " || fail "the installed program wrote no start-up line for $version in app.log"
wait_for 60 log_has "open at login registered" || fail "the program did not register open at login"
# Machine hive first, the user's when that is refused: the entry is in one of them.
run_cmd=$(reg_value "HKLM\\$run_key" Vornu)
[ -n "$run_cmd" ] || run_cmd=$(reg_value "HKCU\\$run_key" Vornu)
[ "$run_cmd" = "\"$exe_win\" --autostart" ] || fail "the Run entry Vornu is [$run_cmd], not the installed program with --autostart"
wait_for 30 reg_has "$class_key" /v 'URL Protocol' || fail "the vornu link scheme is not registered"
open_cmd=$(reg_value "$class_key\\shell\\open\\command" "")
[ "$open_cmd" = "\"$exe_win\" \"%1\"" ] || fail "the vornu scheme opens [$open_cmd], not the installed program"
# The tray icon: the right end of the taskbar (the bottom of the 1280x800 desktop) shows the
# product mark, in the colour that fills most of the tray's idle image.
sleep 3
shot desktop-tray
mark=$(convert "$build/generated/icons/tray-idle.png" -alpha off -format %c histogram:info:- 2>/dev/null |
       sort -rn | head -1 | grep -o '#[0-9A-Fa-f]\{6\}' | head -1)
if [ -f "$out/desktop-tray.png" ] && [ -n "$mark" ]; then
  convert "$out/desktop-tray.png" -crop 48x24+1232+776 +repage "$out/tray-area.png"
  convert -size 48x24 "xc:$mark" "$out/mark.png"
  other=$(compare -metric AE -fuzz 10% "$out/tray-area.png" "$out/mark.png" null: 2>&1 | cut -d' ' -f1)
  [[ "$other" =~ ^[0-9]+$ ]] && [ $((48 * 24 - other)) -ge 64 ] ||
    fail "no tray icon in the notification area: $((48 * 24 - ${other:-1152})) pixels of the mark's $mark (see $out)"
else
  fail "no screenshot of the desktop or no tray image (ImageMagick's import and convert)"
fi
grep -qF "tray icon" "$app_log" && grep -F "tray icon" "$app_log" | sed 's/^/   app.log: /'

echo "   a second start with a link"
rc=0
timeout 60 wine "$exe_win" "vornu://join?tenant=install-check" >"$out/second.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the second start ended with $rc, not 0"
wait_for 30 log_has "tenant key stored from an invite link" || fail "the first instance did not get the second start's link"
program_runs || fail "the first instance is gone after the second start"

echo "   an update's passive install with the relaunch marker"
wine taskkill /F /IM vornu.exe >/dev/null 2>&1
wait_for 30 program_ended || fail "the program did not end"
printf '{"hidden":true,"at":%s,"version":"%s"}' "$(date +%s)" "$version" >"$data_dir/relaunch.json"
timeout 180 wine "$out/$(basename "$installer")" /P >>"$out/installer.log" 2>&1 || fail "the update's passive install did not end by itself with 0"
wait_for 90 log_has "relaunched after an update; the window stays hidden" || fail "the program did not start again after the update's install"
[ -e "$data_dir/relaunch.json" ] && fail "the relaunched program left relaunch.json"
wine taskkill /F /IM vornu.exe >/dev/null 2>&1
wait_for 30 program_ended || fail "the relaunched program did not end"

echo "   uninstall"
# A setting written by the user stays; a settings folder of its own is looked for as well.
kept=()
for d in "$data_dir" "$roaming_dir/com.kestranlabs.vornu"; do [ -d "$d" ] && kept+=("$d"); done
[ ${#kept[@]} -gt 0 ] || fail "no data folder to keep"
# The uninstaller copies itself away and ends at once: the removal is waited for.
wine "$inst_win\\uninstall.exe" /S >"$out/uninstall.log" 2>&1
wait_for 60 bash -c "[ ! -e '$inst_dir/uninstall.exe' ] && [ ! -e '$inst_dir/vornu.exe' ]" || fail "the uninstaller left the program"
[ -e "$inst_dir" ] && fail "the uninstaller left the program folder"
reg_has "HKLM\\$run_key" /v Vornu && fail "the machine hive's Run entry Vornu stays"
reg_has "HKCU\\$run_key" /v Vornu && fail "the user's Run entry Vornu stays"
reg_has "$class_key" && fail "the vornu link scheme's class stays"
reg_has "$uninstall_key" && fail "the uninstall entry stays"
[ -e "$start_menu_link" ] && fail "the Start-menu entry stays"
for d in "${kept[@]}"; do [ -d "$d" ] || fail "the uninstaller removed the data folder $d"; done
[ -f "$app_log" ] || fail "the uninstaller removed the program's log"

wine reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
rm -rf "$WINEPREFIX"
[ "$failures" -eq 0 ] || exit 1
echo "   install check passed"
