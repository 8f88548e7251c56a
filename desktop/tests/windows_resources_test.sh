#!/usr/bin/env bash
# Compiles the programs' Windows resources with mingw-w64's windres and reads them back: the
# desktop program's icon group with its seven PNG-coded sizes, both programs' version records
# and their manifests (the desktop's per-monitor DPI awareness and common controls 6, neither
# asking for elevation).
# Usage: windows_resources_test.sh <mirvel-desktop.rc> <icon folder> <mirvel-service.rc>
set -euo pipefail
desktop_rc=$1 icons=$2 service_rc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windres=x86_64-w64-mingw32-windres
fail() { echo "windows resources: $*"; exit 1; }

compile() {  # rc, name: the compiled object and the text read back
  "$windres" --input-format=rc --output-format=coff -c 65001 -i "$1" -o "$work/$2.o"
  "$windres" --input-format=coff --output-format=rc -i "$work/$2.o" -o "$work/$2.rc"
  # The manifest comes back as bytes; its text is what the system reads.
  strings -n 4 "$work/$2.o" >"$work/$2.strings"
}
compile "$desktop_rc" desktop
compile "$service_rc" service

for program in desktop service; do
  for text in 'CompanyName", "mirvel' 'FileVersion", "0.1.20' 'ProductName", "Mirvel' \
              'ProductVersion", "0.1.20' 'FILEVERSION 0, 1, 20, 0' 'BLOCK "000004b0"'; do
    grep -qF "$text" "$work/$program.rc" || fail "$program: missing $text"
  done
  grep -q 'requestedExecutionLevel level="asInvoker"' "$work/$program.strings" \
    || fail "$program: the manifest does not run the program as its caller"
done
grep -qF 'FileDescription", "Mirvel"' "$work/desktop.rc" || fail "desktop: FileDescription"
grep -qF 'FileDescription", "Mirvel service"' "$work/service.rc" || fail "service: FileDescription"
grep -q 'Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$work/desktop.strings" \
  || fail "desktop: no common controls 6.0.0.0 in the manifest"
grep -q 'PerMonitorV2' "$work/desktop.strings" || fail "desktop: not per-monitor (v2) DPI aware"
grep -q "ICON" "$work/desktop.rc" || fail "desktop: no icon group"
if grep -q "ICON" "$work/service.rc"; then fail "service: an icon group it does not need"; fi

# The icon group's source: seven entries, 16 to 256 pixels, each a PNG.
python3 - "$icons/icon.ico" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
_, kind, count = struct.unpack_from('<HHH', data)
assert kind == 1, 'not an icon file'
sizes = []
for i in range(count):
    w, h, _, _, planes, bpp, size, offset = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
    assert bpp == 32, 'entry %d has %d bits' % (i, bpp)
    assert data[offset:offset + 8] == b'\x89PNG\r\n\x1a\n', 'entry %d is not PNG-coded' % i
    sizes.append(w or 256)
assert sorted(sizes) == [16, 24, 32, 48, 64, 128, 256], sizes
PY
echo "windows resources: ok"
