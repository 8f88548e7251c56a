#!/usr/bin/env bash
# A second start of scripts/run.sh with nothing changed skips the build check: after what a start
# does to the tree (configure the dev build, build the page), no source is newer than the stamp
# the start leaves. A change made afterwards, an edit or a removed file, is still seen. Works on a
# scratch copy of the tree, so the developer's own build and stamp stay untouched.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
if ! git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: the tree's files are listed by git"
  exit 77
fi
if [ ! -d "$repo/ui/node_modules/vite" ]; then
  echo "skipped: the page's packages are missing (npm ci --prefix ui)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir -p "$tree"
# Tracked and new files with their times, as a checkout has them.
git -C "$repo" ls-files -z --cached --others --exclude-standard |
  tar -C "$repo" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$tree" -xf -
ln -s "$repo/ui/node_modules" "$tree/ui/node_modules"
cd "$tree"

fail() {
  echo "FAIL: $*"
  exit 1
}

# What a start that builds does, in its order: the stamp first, then configure and build.
stamp=$tree/build/dev/.run-built
mkdir -p build/dev
touch "$stamp"
cmake --preset dev >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "the dev build did not configure"; }
bash scripts/build-page.sh "$scratch/page" >"$scratch/page.log" 2>&1 || { cat "$scratch/page.log"; fail "the page did not build"; }

newer=$(bash scripts/sources-newer.sh "$stamp")
[ -z "$newer" ] || fail "a second start would build again: $newer is newer than the stamp"

echo "// changed" >>ui/src/main.js
newer=$(bash scripts/sources-newer.sh "$stamp")
[ "$newer" = ui/src/main.js ] || fail "an edited page module was not seen (got \"$newer\")"
rm "$(git -C "$repo" ls-files core | grep -m1 '\.cpp$')"
newer=$(bash scripts/sources-newer.sh "$stamp")
[ "$newer" = core ] || fail "a removed source was not seen (got \"$newer\")"
echo "a second start skips the build check; an edit and a removal are seen"
