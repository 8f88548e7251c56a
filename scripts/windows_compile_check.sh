#!/usr/bin/env bash
# Keeps the seam honest for a Windows backend that does not exist yet: every source of mirvel-core
# and every public header of platform/ must compile with mingw-w64 after <windows.h>, whose
# macros (DELETE, NO_ERROR, ERROR_*, SERVICE_*, min, max, ...) break any name of ours that
# collides with them. Headers named *_linux.h belong to the Linux backend and are left out.
# Syntax only: nothing is linked, so the Linux builds of the libraries the core uses serve.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx is missing: run scripts/setup.sh (Debian package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Includes name their module, as in the build's include folder.
mkdir -p "$scratch/include" "$scratch/deps/openssl"
ln -s "$PWD/mirvel-core/src" "$scratch/include/core"
ln -s "$PWD/platform/src" "$scratch/include/platform"
# The core's libraries, and no other header of the Linux system.
ln -s /usr/include/nlohmann "$scratch/deps/nlohmann"
ln -s /usr/include/unicode "$scratch/deps/unicode"
for f in /usr/include/openssl/*.h /usr/include/x86_64-linux-gnu/openssl/*.h; do
  ln -sf "$f" "$scratch/deps/openssl/"
done

units=()
for src in mirvel-core/src/*.cpp; do
  units+=("$PWD/$src")
done
for h in platform/src/*.h; do
  name=$(basename "$h")
  case "$name" in *_linux.h) continue ;; esac
  unit="$scratch/${name%.h}_header.cpp"
  printf '#include <windows.h>\n#include "platform/%s"\n' "$name" >"$unit"
  units+=("$unit")
done

# <windows.h> is most of every unit's work: parse it once.
flags=(-std=c++20 -Wall -Wextra -Werror)
printf '#include <windows.h>\n' >"$scratch/windows_first.h"
"$cxx" "${flags[@]}" -x c++-header "$scratch/windows_first.h" -o "$scratch/windows_first.h.gch"

export cxx scratch
compile() {
  local log
  log="$scratch/$(basename "$1").log"
  "$cxx" -std=c++20 -Wall -Wextra -Werror -Winvalid-pch -fsyntax-only -include "$scratch/windows_first.h" \
    -I"$scratch/include" -isystem "$scratch/deps" "$1" 2>"$log" || {
    echo "does not compile for Windows: $1" >&2
    head -n 30 "$log" >&2
    return 1
  }
}
export -f compile
printf '%s\n' "${units[@]}" | xargs -P "${MINGW_JOBS:-4}" -I{} bash -c 'compile "$@"' _ {}
echo "${#units[@]} units compile for Windows"
