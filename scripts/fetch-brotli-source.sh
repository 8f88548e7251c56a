#!/usr/bin/env bash
# Fetches the source of Debian's brotli package into DEST/brotli (its C decoder is cross-built
# for the Windows programs; Debian has no mingw build of it). The source comes through apt, from
# deb-src entries made here out of the machine's own Debian entries, so apt checks the signed
# index and the files' digests. apt's lists and cache for it live under DEST: the machine's own
# apt set-up is left as it is. Does nothing when DEST/brotli is there already.
set -euo pipefail

dest=${1:?usage: fetch-brotli-source.sh DEST}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -f "$dest/brotli/c/include/brotli/decode.h" ] && exit 0

apt_dir=$dest/apt
rm -rf "$apt_dir" "$dest/unpack"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$dest/unpack"

# The machine's Debian entries (deb822 or one-line form), as source entries.
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         /deb\.debian\.org|debian-security|ftp\.[a-z.]*debian\.org|snapshot\.debian\.org/ {
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^Types:/) $i = "Types: deb-src"
             print $i
           }
           print ""
         }' "$f"
  done
} >"$apt_dir/sources.list.d/debian-src.sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^deb[[:space:]].*debian' "$f" | sed 's/^deb[[:space:]]/deb-src /' >>"$apt_dir/sources.list.d/debian-src.list" || true
done
[ -s "$apt_dir/sources.list.d/debian-src.sources" ] || [ -s "$apt_dir/sources.list.d/debian-src.list" ] || {
  echo "no Debian entry in this machine's apt sources to take the brotli source from" >&2
  exit 1
}

apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -qq update
# The newest listed first, then the copy of each suite: an archive may list a version that it
# does not serve (the security archive's copy here), and then another suite's is taken.
# Unpacked by dpkg-source, which checks the files against the signed description once more.
suites=$(cat "$apt_dir"/sources.list.d/* | sed -n 's/^Suites://p; s/^deb-src[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?[^[:space:]]\+[[:space:]]\+\([^[:space:]]\+\).*/\2/p')
fetched=""
for candidate in brotli $(for s in $suites; do echo "brotli/$s"; done); do
  if (cd "$dest/unpack" && apt-get "${apt_options[@]}" -qq source "$candidate" >/dev/null 2>>"$apt_dir/source.log"); then
    fetched=$candidate
    break
  fi
  rm -rf "${dest:?}/unpack"/*
done
[ -n "$fetched" ] || { echo "no listed brotli source could be fetched:" >&2; cat "$apt_dir/source.log" >&2; exit 1; }
src=$(find "$dest/unpack" -mindepth 1 -maxdepth 1 -type d -name 'brotli-*' | head -n 1)
[ -n "$src" ] && [ -f "$src/c/include/brotli/decode.h" ] || { echo "the brotli source has no C decoder" >&2; exit 1; }
mv "$src" "$dest/brotli"
rm -rf "$dest/unpack" "$apt_dir/archives"
echo "brotli source $fetched"
