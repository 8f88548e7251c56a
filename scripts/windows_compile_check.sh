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

# <windows.h>, the standard library and JSON are most of a unit's work, so the sources go in a
# few batches, each one unit that includes all of its files, and the headers in one more. Two
# files of a batch may still clash on a name of their own; such a batch is compiled file by file,
# so only a real fault fails the check.
jobs=${MINGW_JOBS:-2}
key=$(printf '0%.0s' $(seq 64))
export cxx scratch key
mapfile -t sources < <(ls mirvel-core/src/*.cpp)
mapfile -t headers < <(ls platform/src/*.h | grep -v '_linux\.h$')
for h in "${headers[@]}"; do
  unit="$scratch/$(basename "$h" .h)_header.cpp"
  printf '#include "platform/%s"\n' "$(basename "$h")" >"$unit"
  echo "$unit" >>"$scratch/headers.list"
done
for ((i = 0; i < ${#sources[@]}; i++)); do
  echo "$PWD/${sources[$i]}" >>"$scratch/sources$((i % jobs)).list"
done

compile() {
  # A file's own unnamed namespace is another file's in a batch: that warning says nothing here.
  "$cxx" -std=c++20 -Wall -Wextra -Werror -Wno-subobject-linkage -fsyntax-only \
    -DMIRVEL_RELEASE_PUBLIC_KEY_HEX="\"$key\"" -I"$scratch/include" -isystem "$scratch/deps" \
    -include windows.h "$@"
}
batch() {
  local list=$1 unit="${1%.list}.cpp" failed=0 file
  sed 's/.*/#include "&"/' "$list" >"$unit"
  compile "$unit" 2>"$unit.log" && return 0
  echo "$(basename "$list" .list) does not compile as one unit; compiling its files one by one" >&2
  while read -r file; do
    compile "$file" 2>"$unit.log" && continue
    echo "does not compile for Windows: $file" >&2
    head -n 30 "$unit.log" >&2
    failed=1
  done <"$list"
  return "$failed"
}
export -f compile batch
ls "$scratch"/*.list | xargs -P "$((jobs + 1))" -I{} bash -c 'batch "$@"' _ {}
echo "${#sources[@]} sources and ${#headers[@]} headers compile for Windows"
