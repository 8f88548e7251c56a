#!/usr/bin/env bash
# A build to hand out trusts only the makers' key and carries nothing of the tests: configuring
# it without a key fails and makes no key, and with one it builds only the product programs and
# tools. Configures in scratch folders; builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if cmake -S . -B "$scratch/nokey" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVEL_TESTS=OFF >"$scratch/nokey.log" 2>&1; then
  echo "a release build without the makers' key configured" >&2
  exit 1
fi
grep -q "No release key" "$scratch/nokey.log" || { cat "$scratch/nokey.log" >&2; exit 1; }
if [ -e "$scratch/nokey/release-key" ]; then
  echo "a release build without the makers' key made a key of its own" >&2
  exit 1
fi

# A sound key (RFC 8032's first test key); a key of small order is refused before anything else.
if cmake -S . -B "$scratch/smallkey" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVEL_TESTS=OFF \
  -DMIRVEL_RELEASE_PUBLIC_KEY=c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a >"$scratch/smallkey.log" 2>&1; then
  echo "a release build took a key of small order" >&2
  exit 1
fi
grep -q "no sound Ed25519 public key" "$scratch/smallkey.log" || { cat "$scratch/smallkey.log" >&2; exit 1; }
key=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
cmake -S . -B "$scratch/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVEL_TESTS=OFF \
  -DMIRVEL_RELEASE_PUBLIC_KEY="$key" >"$scratch/release.log" 2>&1 || { cat "$scratch/release.log" >&2; exit 1; }
programs=$(ninja -C "$scratch/release" -t targets all | sed -n "s|^bin/\([A-Za-z0-9_-]*\): CXX_EXECUTABLE_LINKER.*|\1|p" | sort | tr '\n' ' ')
want="icon-tool mirvel-desktop mirvel-service mirvel-sign page-embed pipe-call scm-control "
if [ "$programs" != "$want" ]; then
  echo "a release build makes: $programs" >&2
  echo "expected only:        $want" >&2
  exit 1
fi
echo "a release build needs the makers' key and makes only: $programs"
