#!/bin/sh
# The co_await scan names exactly the lines of its cases that end in "// found", and nothing in
# the program's sources.
set -u
root=$1
python=${2:-python3}
cases=$root/tests/scripts/co_await_cases.txt
expected=$(grep -n '// found$' "$cases" | cut -d: -f1 | tr '\n' ' ')
found=$("$python" "$root/scripts/co_await_scan" "$cases" | grep -o '^[^ ]*:[0-9]*:' | cut -d: -f2 | tr '\n' ' ')
status=0
if [ "$found" != "$expected" ]; then
  echo "co_await scan on its cases: found lines [$found], expected [$expected]"
  "$python" "$root/scripts/co_await_scan" "$cases"
  status=1
fi
"$python" "$root/scripts/co_await_scan" || status=1
exit $status
