#!/usr/bin/env bash
# A build configured with a release key carries it in the program's built-in configuration: the
# key file made by scripts/release-key is given as the build setting, and the compile command of
# the object that makes the configuration must hold the key's text (configured only, nothing is
# compiled). A file that is not a minisign public-key file is refused when configuring.
# Usage: release_key_build_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
"$src/scripts/release-key" new "$work/keys" >/dev/null
key=$(base64 -w0 "$work/keys/vornu-release.pub")
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNU_TESTS=OFF -DVORNU_TOOLS=OFF \
  -DVORNU_UPDATER_PUBKEY_FILE="$work/keys/vornu-release.pub" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
# The object that makes the built-in configuration is compiled with the key's text.
found=0
while IFS= read -r line; do
  case "$line" in
    *'"command"'*config/build.cpp*) found=1
      case "$line" in *"VORNU_UPDATER_PUBKEY="*"$key"*) ;; *) echo "config/build.cpp is built without the release key"; exit 1;; esac;;
  esac
done <"$work/build/compile_commands.json"
[ "$found" -eq 1 ] || { echo "no compile command for config/build.cpp"; exit 1; }
echo "the release key is compiled into the built-in configuration"
# Never a build with a broken key: configuring with a file that is not a key file fails.
printf 'not a key\n' >"$work/bad.pub"
if cmake -S "$src" -B "$work/build" -DVORNU_UPDATER_PUBKEY_FILE="$work/bad.pub" >"$work/bad.log" 2>&1; then
  echo "a file that is not a minisign public-key file was accepted"
  exit 1
fi
rm -rf "$work"
