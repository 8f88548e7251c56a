#!/usr/bin/env bash
# Cross-builds the Windows preset with mingw-w64 and runs its tests under wine, in a wine prefix
# of the build folder's own. Wine's server and services start before ctest and outside its
# pipes: started by a test, wine's helper processes would inherit the test's output pipe, and
# ctest would wait for them (seconds per test) or for good. Only this prefix's server is ended.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
build=build/windows
export WINEPREFIX="$PWD/$build/wine-prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# The pinned WebView2 SDK, checked by its digest, into build/webview2-sdk/sdk (the preset's folder).
bash scripts/fetch-webview2-sdk.sh
# brotli's decoder is built from Debian's source, fetched once into the build folder.
bash scripts/fetch-brotli-source.sh build/third-party
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# One X display for the whole run, there before wine's first process: the desktop process wine
# starts for the first window keeps the display it was started with, and without one no later
# program gets a window or a tray icon.
x_display=$build/run-display
if [ -z "${DISPLAY:-}" ]; then
  python3 shell/tests/windows/xvfb_fixture.py start "$x_display"
  DISPLAY=$(cat "$x_display/display")
  export DISPLAY
fi
stop_wine() {
  if declare -F server_lasted >/dev/null; then server_lasted; fi
  wineserver -k >/dev/null 2>&1 || true
  python3 shell/tests/windows/xvfb_fixture.py stop "$x_display"
}
trap stop_wine EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # It answers non-zero on a machine without a display, having made the prefix all the same.
  wineboot --init </dev/null >/dev/null 2>&1 || true
  # The registry files are written when that first server ends.
  wineserver -w >/dev/null 2>&1 || true
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot made no prefix in $WINEPREFIX" >&2; exit 1; }
fi
# A server this prefix already has is kept (-p then answers that one runs). Its own messages go
# to a log, and it may leave a core file: wine 8's server has crashed early in the platform tests
# ("wineserver crashed, please enable coredumps"), and a server that ends under the tests leaves
# every wine process that was waiting on it asleep for good, which ctest shows only as time-outs.
# The next server of the prefix names a core it finds in that log.
server_log=$build/wineserver.log
(ulimit -c unlimited 2>/dev/null; wineserver -p >/dev/null 2>>"$server_log") || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || { echo "wine does not start in $WINEPREFIX" >&2; exit 1; }

# The socket of the prefix's server, which each server makes anew (its number and time tell one
# from the next): Debian's wine keeps it under /run/user/UID/wine, else in the folder the
# prefix's "wineserver" file names.
server_socket() {
  local at
  at=server-$(printf '%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")/socket
  for root in "/run/user/$(id -u)/wine" "${TMPDIR:-/tmp}/$(cat "$WINEPREFIX/wineserver" 2>/dev/null)" \
              "/tmp/.wine-$(id -u)"; do
    if [ -S "$root/$at" ]; then stat -c '%i %.9Z' "$root/$at"; return; fi
  done
}
first_server=$(server_socket)
server_lasted() {
  if [ -n "$first_server" ] && [ "$(server_socket)" != "$first_server" ]; then
    echo "wine's server ended during the tests (its log: $server_log): the tests that were" \
      "waiting on it hung until their time-out, and each later one ran under a server of its own" >&2
  fi
}

# Now and then wine ends a program before its first line, with nothing said; the preset gives
# each test a second run, so only a test that fails twice fails the build.
# The tests of WinHTTP against the loopback HTTPS servers run first and on their own, so a
# refusal of their certificates ("The server's certificate is not trusted") shows apart from the
# rest; the fixture makes its certificates with signatures wine's chain check reads.
https_tests='WinHttp|DesktopCallDownload|HttpFacility|https_fixture'
ctest --preset windows -j "$jobs" -R "$https_tests"
ctest --preset windows -j "$jobs" -E "$https_tests"

# The install folder as it ships, on a development key: built in release form, stripped, signed,
# and its programs' resources read back.
folder=build/windows-package-check/folder
JOBS="$jobs" bash scripts/package-windows.sh --check "$folder" >/dev/null
bash scripts/tests/program_resources_test.sh "$folder/mirvel-service.exe" "Mirvel service"
bash scripts/tests/program_resources_test.sh --icon "$folder/mirvel-desktop.exe" "Mirvel"
echo "the Windows build and its tests under wine took $SECONDS s"
