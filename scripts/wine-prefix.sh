# Sourced by the Windows runs (scripts/test-windows, the install check, the update run): the fresh
# wine prefix each starts from. WINEPREFIX and wine's settings are set before.

# new_wine_prefix LOG: a new prefix at WINEPREFIX, so that nothing an earlier run stored
# (credentials, registry) can make a test pass. wineboot's output goes to LOG; when it fails its
# last lines are shown and the prefix is made once more. The prefix is left only when wine has
# finished writing into it (at most 60 s, then its processes are ended), and its profile folders
# (Desktop, Documents, Templates…), which wine links to this machine's home, become plain empty
# folders: a test that removes a folder must never reach the home through them.
new_wine_prefix() {
  local log=$1
  rm -f "$log"
  wine_prefix_once "$log" || {
    tail -n 20 "$log" | sed 's/^/   wineboot: /'
    echo "   wineboot failed; a second try"
    wineserver -k 2>/dev/null || true
    wine_prefix_once "$log" || { tail -n 20 "$log" | sed 's/^/   wineboot: /'; return 1; }
  }
  find "$WINEPREFIX/drive_c/users" -type l | while read -r link; do rm -f "$link" && mkdir -p "$link"; done
}

wine_prefix_once() {
  rm -rf "$WINEPREFIX" && wine wineboot --init >>"$1" 2>&1 &&
    { timeout 60 wineserver -w || wineserver -k 2>/dev/null || true; }
}
