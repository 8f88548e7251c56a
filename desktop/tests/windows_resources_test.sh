#!/usr/bin/env bash
# Compiles the program's Windows resources with mingw-w64's windres and reads them back: the
# icon group with its seven PNG-coded sizes, the version record's texts and the manifest.
# Usage: windows_resources_test.sh <mirvel-desktop.rc> <icon folder> <folder of the manifest>
set -euo pipefail
rc=$1 icons=$2 manifests=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windres=x86_64-w64-mingw32-windres
"$windres" --input-format=rc --output-format=coff -I "$icons" -I "$manifests" -c 65001 -i "$rc" -o "$work/res.o"
"$windres" --input-format=coff --output-format=rc -i "$work/res.o" -o "$work/back.rc"
fail() { echo "windows resources: $*"; exit 1; }
for text in 'CompanyName", "mirvel' 'FileDescription", "Mirvel' 'FileVersion", "0.1.20' \
            'ProductName", "Mirvel' 'ProductVersion", "0.1.20' 'FILEVERSION 0, 1, 20, 0'; do
  grep -qF "$text" "$work/back.rc" || fail "missing $text"
done
grep -q "Common-Controls" "$work/back.rc" || grep -q "Microsoft.Windows.Common" "$work/back.rc" \
  || strings "$work/res.o" | grep -q "Microsoft.Windows.Common-Controls" || fail "no manifest"
# The icon group: seven entries, 16 to 256 pixels, each a PNG.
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
grep -q "ICON" "$work/back.rc" || fail "no icon group"
echo "windows resources: ok"
