#!/usr/bin/env bash
# Every include of ours is a path from the repository root: `#include "x/y.h"` names the file
# x/y.h, so grep, an editor and a reader find it without a configured build. The only other
# place an include may point is the build's generated headers, whose folder is $1.
set -euo pipefail
cd "$(dirname "$0")/.."
generated=${1:-}

# platform/backend/ holds this machine's functions behind the Env's facilities: only the platform
# itself and the shell's own OS backends may call them, so that everything above the seam goes
# through the Env, which tests can fake and fail.
above_the_seam() {
  case $1 in
    platform/*) return 1 ;;
    shell/*_linux.cpp | shell/*_windows.cpp | shell/*_gtk.cpp) return 1 ;;
  esac
  return 0
}

bad=0
while IFS=: read -r file line text; do
  path=${text#*\"}
  path=${path%%\"*}
  if [[ $path == platform/backend/* ]] && above_the_seam "$file"; then
    echo "$file:$line: \"$path\" is the platform's own; above it, use the Env's facility (env.files(), ...)" >&2
    bad=1
  elif [[ $path != */* ]]; then
    echo "$file:$line: \"$path\" is not a path from the repository root" >&2
    bad=1
  elif [ ! -f "$path" ] && { [ -z "$generated" ] || [ ! -f "$generated/$path" ]; }; then
    echo "$file:$line: \"$path\" names no file of the tree" >&2
    bad=1
  fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.in' | xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)

# A module's sources sit in the folder named as its prefix, not in a src/ of it.
for module in core platform service shell desktop harness; do
  if [ -d "$module/src" ]; then
    echo "$module/src: a module's sources are in $module/ itself" >&2
    bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "every include names a file from the repository root"
exit "$bad"
