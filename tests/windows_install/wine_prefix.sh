# Sourced by the install check and the update run: their prefix on the Xvfb desktop, the program's
# registry values and its log. WINEPREFIX and DISPLAY are set before; app_log names the log.

# wait_for SECONDS COMMAND…: true as soon as the command succeeds, false when the time is up.
wait_for() {
  local end=$(($(date +%s) + $1))
  shift
  while ! "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.5
  done
}
log_has() { [ -f "$app_log" ] && grep -qF -- "$1" "$app_log"; }
# The data of one registry value as `reg query` shows it, or nothing when it is missing.
reg_value() {
  local args=(/v "$2")
  [ "$2" = "" ] && args=(/ve)
  wine reg query "$1" "${args[@]}" 2>/dev/null | tr -d '\r' | sed -n 's/^    [^ ].*    REG_[A-Z_]*    //p;s/^    [^ ].*    REG_[A-Z_]*$//p' | head -1
}
reg_has() { wine reg query "$1" "${@:2}" >/dev/null 2>&1; }

# A new prefix (false when wine cannot make one) with the wine desktop the tray needs; sets local_win and local_dir, the local
# application-data folder as Windows and as this machine name it.
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-prefix.sh"
fresh_prefix() {
  new_wine_prefix "$WINEPREFIX.wineboot.log" || return 1
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d vornu /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v vornu /d 1280x800 /f >/dev/null 2>&1
  # The desktop comes from a wine server started with the display.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  local_win=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
  local_dir=$(winepath -u "$local_win" 2>/dev/null)
}
