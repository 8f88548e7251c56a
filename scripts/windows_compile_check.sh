#!/usr/bin/env bash
# Keeps the programs' code open to Windows from the Linux build, without the Windows preset's
# build folder: every source of the service and of the desktop, and the shell's
# shared sources and headers, must compile with mingw-w64 after <windows.h>, whose macros
# (DELETE, NO_ERROR, ERROR_*, SERVICE_*, min, max, ...) break any name of ours that collides with
# them, also in a file that does not include it today. The core and the platform are built and
# tested by the Windows preset itself, so only their headers that the programs include come in
# here. The shell's backend files (gtk_*, *_gtk, *_linux; *_windows are the Windows
# build's) are left out. mingw-w64 carries some POSIX headers (unistd.h, sys/stat.h, ...), so the
# rule that program code and the shell's shared files include no OS or GUI header is checked by
# name first.
# Syntax only: nothing is linked, so the Linux builds of the libraries the programs use serve.
#
# The desktop back end includes the build's generated headers: pass that folder as $1 (default
# build/asan/generated).
set -euo pipefail
cd "$(dirname "$0")/.."
generated=$(realpath "${1:-build/asan/generated}")
if [ ! -f "$generated/desktop/app_info.h" ]; then
  echo "no generated headers in $generated: configure the build first" >&2
  exit 1
fi

os_headers='#include <(sys/|unistd|fcntl|signal|poll|pthread|dirent|pwd|grp|netinet/|arpa/|netdb|spawn|termios|dlfcn|windows|winsock|gtk|gdk|gio|glib|webkit|X11|xcb|libayatana)'
# The core's own backends (*_linux.cpp, *_windows.cpp) are system code: the Windows preset
# builds the Windows ones, so the core's portable sources are what this check reads.
mapfile -t core_sources < <(ls core/*.cpp | grep -vE '_(linux|windows)\.cpp$')
if grep -nE "$os_headers" core/*.h "${core_sources[@]}" service/*.h service/*.cpp desktop/*.h desktop/*.cpp; then
  echo "program code includes an OS or GUI header: only platform/ and shell/ may" >&2
  exit 1
fi
# The shell's files that both backends share (the Windows backend's own, *_windows, are built by
# the Windows preset). page_assets.cpp includes brotli's decoder, which the Windows preset builds
# from its source and compiles it with.
mapfile -t shell_headers < <(ls shell/*.h | grep -vE '(_(linux|gtk|windows)|/gtk_[a-z_]+)\.h$')
mapfile -t shell_sources < <(ls shell/*.cpp | grep -vE '(_(linux|gtk|windows)|/gtk_[a-z_]+)\.cpp$' |
  grep -vx 'shell/page_assets\.cpp')
if grep -nE "$os_headers|#include <(curl|brotli)/" "${shell_headers[@]}" "${shell_sources[@]}"; then
  echo "a shared file of the shell includes an OS, GUI or Linux client header: name it *_gtk or *_linux" >&2
  exit 1
fi

cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx is missing: run scripts/setup.sh (Debian package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Includes are paths from the repository root, as in the build.
mkdir -p "$scratch/deps/openssl"
# The core's libraries, and no other header of the Linux system.
ln -s /usr/include/nlohmann "$scratch/deps/nlohmann"
ln -s /usr/include/unicode "$scratch/deps/unicode"
ln -s /usr/include/x86_64-linux-gnu/curl "$scratch/deps/curl"
for f in /usr/include/openssl/*.h /usr/include/x86_64-linux-gnu/openssl/*.h; do
  ln -sf "$f" "$scratch/deps/openssl/"
done

# <windows.h>, the standard library and JSON are most of a unit's work, so the sources go in a
# few batches, each one unit that includes all of its files, and the headers in one more. Two
# files of a batch may still clash on a name of their own; such a batch is compiled file by file,
# so only a real fault fails the check.
jobs=${MINGW_JOBS:-2}
key=$(printf '0%.0s' $(seq 64))
export cxx scratch key generated
headers=("${shell_headers[@]}")
for h in "${headers[@]}"; do
  unit="$scratch/$(dirname "$h")_$(basename "$h" .h)_header.cpp"
  printf '#include "%s"\n' "$h" >"$unit"
  echo "$unit" >>"$scratch/headers.list"
done
# Each program's sources in a batch of their own: each has a main().
ls "$PWD"/service/*.cpp >"$scratch/service.list"
ls "$PWD"/desktop/*.cpp >"$scratch/desktop.list"
printf '%s\n' "${shell_sources[@]/#/$PWD/}" >"$scratch/shell.list"
sources=$(cat "$scratch/service.list" "$scratch/desktop.list" "$scratch/shell.list" | wc -l)

compile() {
  # A file's own unnamed namespace is another file's in a batch: that warning says nothing here.
  "$cxx" -std=c++20 -Wall -Wextra -Werror -Wno-subobject-linkage -fsyntax-only \
    -DMIRVEL_RELEASE_PUBLIC_KEY_HEX="\"$key\"" -DMIRVEL_BUILD_VERSION="\"0.0.0\"" -DMIRVEL_BUILD_DEV_KEY=0 -I"$PWD" -I"$generated" -isystem "$scratch/deps" \
    -include winsock2.h -include windows.h "$@"
}
batch() {
  local list=$1 unit="${1%.list}.cpp" failed=0 file
  sed 's/.*/#include "&"/' "$list" >"$unit"
  compile "$unit" 2>"$unit.log" && return 0
  echo "$(basename "$list" .list) does not compile as one unit; compiling its files one by one" >&2
  grep -m5 error "$unit.log" >&2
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
echo "$sources sources and ${#headers[@]} headers compile for Windows"
