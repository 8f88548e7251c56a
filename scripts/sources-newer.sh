#!/usr/bin/env bash
# Prints the first source of the programs scripts/run.sh starts that changed after the file given,
# and nothing when none did. A removed file counts too, through its folder. Nothing a configure
# or a build writes may lie among them (the page tests' module goes to ui/generated/), or every
# start would build again.
# Usage: scripts/sources-newer.sh STAMP
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=$1
sources=(CMakeLists.txt CMakePresets.json cmake core platform service shell desktop harness icons scripts
  ui/src ui/public ui/index.html ui/package.json ui/vite.config.js)
present=()
for s in "${sources[@]}"; do [ -e "$s" ] && present+=("$s"); done
find "${present[@]}" -newer "$stamp" -print -quit
