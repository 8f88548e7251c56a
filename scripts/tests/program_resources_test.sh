#!/usr/bin/env bash
# Reads the resources back from a built Windows program (icoutils' wrestool): the version record
# with the given FileDescription, a manifest that runs the program as its caller and, with
# --icon, the icon group of seven PNG-coded pictures and a per-monitor DPI aware manifest.
# Usage: program_resources_test.sh [--icon] PROGRAM.exe DESCRIPTION
set -euo pipefail
icon=0
if [ "$1" = "--icon" ]; then icon=1; shift; fi
exe=$1 description=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$(basename "$exe"): $*"; exit 1; }

wrestool -x --raw --type=16 "$exe" >"$work/version" 2>/dev/null || fail "no version record"
# The record's strings are UTF-16, each key followed by its value after NUL padding.
python3 - "$work/version" "$description" <<'PY' || fail "the version record is not as it should be"
import re, sys
text = open(sys.argv[1], 'rb').read().decode('utf-16-le', 'replace')
want = {'CompanyName': 'mirvel', 'FileDescription': sys.argv[2], 'FileVersion': '0.1.20',
        'ProductName': 'Mirvel', 'ProductVersion': '0.1.20'}
for key, value in want.items():
    if not re.search(re.escape(key) + '\x00+' + re.escape(value) + '\x00', text):
        sys.exit('%s is not "%s"' % (key, value))
PY
wrestool -x --raw --type=24 "$exe" >"$work/manifest" 2>/dev/null || fail "no manifest"
grep -q 'requestedExecutionLevel level="asInvoker"' "$work/manifest" || fail "the manifest asks for elevation"
if [ "$icon" -eq 1 ]; then
  grep -q 'PerMonitorV2' "$work/manifest" || fail "not per-monitor (v2) DPI aware"
  grep -q 'Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$work/manifest" || fail "no common controls 6"
  wrestool -x --raw --type=group_icon "$exe" >"$work/group" 2>/dev/null || fail "no icon group"
  count=$(python3 -c "import struct,sys;print(struct.unpack_from('<HHH',open(sys.argv[1],'rb').read())[2])" "$work/group")
  [ "$count" -eq 7 ] || fail "the icon group has $count pictures, not 7"
  for n in $(seq 1 7); do
    wrestool -x --raw --type=3 --name="$n" "$exe" >"$work/icon-$n" 2>/dev/null || fail "no icon picture $n"
    [ "$(head -c 8 "$work/icon-$n" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
      || fail "icon picture $n is not PNG-coded"
  done
fi
echo "$(basename "$exe"): resources ok"
