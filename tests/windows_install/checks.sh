#!/usr/bin/env bash
# The installer's checks under wine: the install check, then the update run.
# Usage: checks.sh ROOT BUILD DISPLAY; ends with 1 when either failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rc=0
timeout 600 "$here/install_check.sh" "$2" "$3" || rc=1
timeout 1500 "$here/update_run.sh" "$1" "$2" "$3" || rc=1
exit $rc
