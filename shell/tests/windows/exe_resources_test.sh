#!/usr/bin/env bash
# Reads the resources back from the built mirvel-desktop.exe with icoutils' wrestool, as
# Explorer and the loader find them: the icon group (every picture of icons/icon.ico, PNG-coded,
# in the program), the version record's texts and the manifest (common controls 6, per-monitor
# v2 DPI awareness, run as the caller).
# Usage: exe_resources_test.sh <mirvel-desktop.exe> <icon.ico> <version>
set -euo pipefail
exe=$1 ico=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "desktop exe resources: $*"; exit 1; }

wrestool -l "$exe" >"$work/list" || fail "wrestool cannot read $exe"
grep -q -- '--type=14' "$work/list" || fail "no icon group: $(cat "$work/list")"
grep -q -- '--type=16' "$work/list" || fail "no version record"
grep -q -- '--type=24' "$work/list" || fail "no manifest"

# The icon group as a .ico again: the same pictures, byte for byte, as icons/icon.ico.
wrestool -x --type=14 "$exe" -o "$work/group.ico"
wrestool -x --raw --type=16 "$exe" -o "$work/version.bin"
wrestool -x --raw --type=24 "$exe" -o "$work/manifest.xml"
python3 - "$work/group.ico" "$ico" "$work/version.bin" "$version" <<'PY'
import struct, sys

def pictures(path):
    data = open(path, 'rb').read()
    _, kind, count = struct.unpack_from('<HHH', data)
    assert kind == 1, path + ' is not an icon file'
    out = {}
    for i in range(count):
        w, h, _, _, _, bpp, size, offset = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
        out[(w or 256, h or 256, bpp)] = data[offset:offset + size]
    return out

built, source = pictures(sys.argv[1]), pictures(sys.argv[2])
assert sorted(built) == sorted(source), 'icon sizes %s, icon.ico has %s' % (sorted(built), sorted(source))
for key, picture in source.items():
    assert built[key] == picture, 'the %dx%d picture differs from icon.ico' % key[:2]
    assert picture.startswith(b'\x89PNG\r\n\x1a\n'), 'the %dx%d picture is not PNG-coded' % key[:2]
assert min(k[0] for k in built) == 16 and max(k[0] for k in built) == 256

# VS_VERSIONINFO: the fixed part's version numbers and the string table's texts.
data = open(sys.argv[3], 'rb').read()
version = sys.argv[4]
fixed = data.find(struct.pack('<I', 0xFEEF04BD))
assert fixed > 0, 'no fixed file information'
ms, ls, pms, pls = struct.unpack_from('<IIII', data, fixed + 8)
numbers = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
assert numbers == [int(x) for x in version.split('.')] + [0], numbers
assert (pms, pls) == (ms, ls), 'product version differs from file version'

def strings(blob):
    """Every String entry (key, value) of the version record, walking its nested blocks."""
    found = {}
    def walk(at, end):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from('<HHH', blob, at)
            if length == 0:
                break
            key_end = at + 6
            while blob[key_end:key_end + 2] != b'\0\0':
                key_end += 2
            key = blob[at + 6:key_end].decode('utf-16-le')
            value_at = (key_end + 2 + 3) & ~3
            if kind == 1 and value_length:
                value = blob[value_at:value_at + 2 * value_length].decode('utf-16-le').rstrip('\0')
                found[key] = value
                child = (value_at + 2 * value_length + 3) & ~3
            else:
                child = (value_at + (value_length if kind == 0 else 2 * value_length) + 3) & ~3
            if key in ('VS_VERSION_INFO', 'StringFileInfo') or (len(key) == 8 and key.isalnum()):
                walk(child, at + length)
            at = (at + length + 3) & ~3
    walk(0, len(blob))
    return found

texts = strings(data)
expected = {'CompanyName': 'mirvel', 'FileDescription': 'Mirvel', 'FileVersion': version,
            'ProductName': 'Mirvel', 'ProductVersion': version}
for key, value in expected.items():
    assert texts.get(key) == value, '%s is %r, not %r (all: %r)' % (key, texts.get(key), value, texts)
PY
manifest=$(tr -d '\r' <"$work/manifest.xml")
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$manifest" \
  || fail "the manifest asks for no common controls 6.0.0.0"
grep -q '<dpiAwareness[^>]*>PerMonitorV2</dpiAwareness>' <<<"$manifest" || fail "not per-monitor v2 DPI aware"
grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$manifest" || fail "the manifest does not run it as its caller"
echo "desktop exe resources: ok"
