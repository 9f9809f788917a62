#!/usr/bin/env bash
# An update under wine, end to end: a test key made now (scripts/release-key, deleted at the end)
# is built into a 0.4.8 whose built-in service is a local feed, and a 0.4.9 is built from a copy
# of the tree with its version raised; the feed offers 0.4.9's installer signed with the key. The
# installed 0.4.8 downloads it, verifies it, writes "relaunch.json", starts the installer with
# /P and ends with 0; the installer replaces the program and starts it, and 0.4.9 starts.
# Usage: update_run.sh ROOT BUILD DISPLAY (jobs: VORNU_WINDOWS_JOBS). Both versions are built in
# one tree (BUILD/update-run, removed when the run passes) from one copy of the sources: the
# second compiles again only what includes config/build.hpp, where the version is.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "${1:?usage: update_run.sh ROOT BUILD DISPLAY}" && pwd)
build=$(cd "${2:?usage: update_run.sh ROOT BUILD DISPLAY}" && pwd)
display=${3:-}
jobs=${VORNU_WINDOWS_JOBS:-2}
echo "-- update run"
if [ -z "$display" ]; then
  echo "   skipped: no display (Xvfb): the installed program's tray needs a desktop"
  exit 0
fi
export DISPLAY=$display WINEPREFIX=$build/wine-prefix-update WINEARCH=win64
work=$build/update-run
run=$work/run
rm -rf "$run" && mkdir -p "$run/feed"
failures=0
fail() { echo "   update run: $*"; failures=$((failures + 1)); }
. "$here/wine_prefix.sh"
old=$(sed -n 's/^inline constexpr std::string_view version = "\(.*\)";$/\1/p' "$root/config/build.hpp")
new=0.4.9
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$run/keys" "$run/pki"
}
trap cleanup EXIT

# The download's certificate, from a test authority that the prefix's ROOT store trusts below.
pki=$run/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vornu update run CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 &&
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$pki/server.key" -out "$pki/server.csr" >/dev/null 2>&1 &&
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/ext" &&
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
    -extfile "$pki/ext" -out "$pki/server.pem" >/dev/null 2>&1 || { echo "   update run: no test certificates"; exit 1; }
# The feed, first: its address is the built-in service address of the old build.
node "$root/tests/windows_install/feed_server.js" "$run/feed" "$run/port" 1800 "$pki/server.key" "$pki/server.pem" &
server_pid=$!
wait_for 10 test -s "$run/port" || { echo "   update run: the feed server did not start"; exit 1; }
read -r http_port https_port <"$run/port"
base="http://127.0.0.1:$http_port"
"$root/scripts/release-key" new "$run/keys" >/dev/null || { echo "   update run: no test key"; exit 1; }

# build_installer: the installer of the copy's version, with the test key and the feed.
src=$work/src
tree=$work/build
build_installer() {
  cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DVORNU_WINDOWS_DEPS="$build/deps" -DVORNU_PLATFORM=windows -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DVORNU_BUILTIN_SERVER_URL="$base" -DCMAKE_UNITY_BUILD=ON -DVORNU_PCH=ON \
    -DVORNU_TESTS=OFF -DVORNU_TOOLS=OFF -DVORNU_UPDATER_PUBKEY_FILE="$run/keys/vornu-release.pub" >>"$tree.configure.log" 2>&1 &&
    cmake --build "$tree" -j"$jobs" --target installer >>"$tree.build.log" 2>&1
}
echo "   building $old and $new with the test key"
start=$(date +%s)
rm -rf "$src" "$tree" "$tree".*.log && mkdir -p "$src"
tar -C "$root" --exclude=./.git --exclude=./build -cf - . | tar -C "$src" -xf -
build_installer || { echo "   update run: the $old build failed (see $tree.build.log)"; exit 1; }
cp "$tree/vornu-$old-setup.exe" "$run/"
sed -i "s/^inline constexpr std::string_view version = \"$old\";/inline constexpr std::string_view version = \"$new\";/" \
  "$src/config/build.hpp"
build_installer || { echo "   update run: the $new build failed (see $tree.build.log)"; exit 1; }
echo "   built in $(($(date +%s) - start)) s"
package=$run/feed/vornu-$new-setup.exe
cp "$tree/vornu-$new-setup.exe" "$package"
signature=$("$root/scripts/release-key" sign "$run/keys" "$package" "$new" | tail -1)
printf '{"version":"%s","platforms":{"windows-x86_64":{"url":"https://127.0.0.1:%s/downloads/vornu-%s-setup.exe","signature":"%s"}}}' \
  "$new" "$https_port" "$new" "$signature" >"$run/feed/latest.json"

fresh_prefix || { echo "   update run: wine cannot make a prefix"; exit 1; }
exe_win="$local_win\\Programs\\Vornu\\vornu.exe"
data_dir=$local_dir/com.kestranlabs.vornu
app_log=$data_dir/logs/app.log

# The test authority in the user's ROOT store: the certificate (property 32) serialized as the
# registry keeps it, under its SHA-1 thumbprint.
der_hex=$(openssl x509 -in "$pki/ca.pem" -outform DER | od -An -v -tx1 | tr -d ' \n')
thumb=$(openssl x509 -in "$pki/ca.pem" -outform DER | openssl dgst -sha1 -r | cut -d' ' -f1 | tr a-f A-F)
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
wine reg add "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumb" /v Blob /t REG_BINARY \
  /d "$(le32 32)$(le32 1)$(le32 $((${#der_hex} / 2)))$der_hex" /f >/dev/null 2>&1 || fail "cannot add the test authority"
# The update feed asks for a signed-in user: an API key in the Credential Manager.
# The end-to-end run's driver stores it as the program does.
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static -o "$run/driver.exe" "$root/tests/windows_e2e/driver.cpp" -ladvapi32 -luser32 &&
  wine "$run/driver.exe" put-key com.kestranlabs.vornu apiKey vk_update_run_0123456789 >/dev/null 2>&1 ||
  fail "cannot store the API key in the Credential Manager"
timeout 180 wine "$run/vornu-$old-setup.exe" /P >"$run/installer.log" 2>&1 || fail "the passive install of $old failed"

echo "   $old starts, finds $new on the feed and installs it"
rc=0
timeout 300 wine "$exe_win" >"$run/program-$old.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "$old ended with $rc, not 0 (or did not end within 300 s)"
for line in "Vornu $old on " "update $new is available; downloading" \
            "update $new downloaded ($(stat -c %s "$package") bytes)" "installing update $new" \
            "the installer runs; the program ends"; do
  log_has "$line" || fail "app.log has no \"$line\""
done
wait_for 180 log_has "Vornu $new on " || fail "$new did not start after the update (no start-up line in app.log)"
wait_for 30 log_has "relaunched after an update; the window " || fail "$new did not take the relaunch marker"
[ -e "$data_dir/relaunch.json" ] && fail "relaunch.json stays after $new started"
version=$(reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.kestranlabs.vornu' DisplayVersion)
[ "$version" = "$new" ] || fail "the installed version is [$version], not $new"
[ "$(grep -c "^GET /downloads/vornu-$new-setup.exe$" "$run/feed/requests.log")" -eq 1 ] ||
  fail "the installer was not downloaded exactly once"
grep -E "update|relaunch|Vornu [0-9]" "$app_log" | sed 's/^/   app.log: /'
wine taskkill /F /IM vornu.exe >/dev/null 2>&1
[ "$failures" -eq 0 ] || exit 1
rm -rf "$src" "$tree"
echo "   update run passed"
