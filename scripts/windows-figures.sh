#!/usr/bin/env bash
# Prints the Windows build's figures for the notes (not a test): the size of mirvel-service.exe as
# built and stripped, the idle service's resident memory under wine, and the status round trip
# over the service's pipe under wine beside the Linux build's pipe, both measured in this run.
# Both services run in console mode ("run") in scratch roots of their own (MIRVEL_ROOT).
#   scripts/windows-figures.sh [LINUX_BUILD]     (default build/asan; an ASan build is slower)
# Needs the windows preset built (scripts/test-windows.sh) and the Linux build's mirvel-service
# and pipe-timing. Only this prefix's wine server is ended; only the services started here are.
set -euo pipefail
cd "$(dirname "$0")/.."

calls=${CALLS:-300}
linux_bin=${1:-build/asan}/bin
win_bin=build/windows/bin
export WINEPREFIX="$PWD/build/windows/wine-prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
for f in "$win_bin/mirvel-service.exe" "$win_bin/pipe-timing.exe" "$linux_bin/mirvel-service" "$linux_bin/pipe-timing"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f: build the windows preset and $linux_bin first" >&2; exit 1; }
done

scratch=$(mktemp -d)
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap finish EXIT
[ -f "$WINEPREFIX/system.reg" ] || { echo "no wine prefix yet: run scripts/test-windows.sh first" >&2; exit 1; }
wineserver -p >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1

# shellcheck source=scripts/tests/waits.sh
. scripts/tests/waits.sh

# Waits until the pipe answers: pipe-timing with one call.
answers() { "$@" 1 >/dev/null 2>&1; }
wait_answers() {
  until_true 20 answers "$@" || { echo "the service does not answer: $*" >&2; return 1; }
}

cp "$win_bin/mirvel-service.exe" "$scratch/stripped.exe"
x86_64-w64-mingw32-strip "$scratch/stripped.exe"
echo "mirvel-service.exe: $(stat -c %s "$win_bin/mirvel-service.exe") bytes as built, $(stat -c %s "$scratch/stripped.exe") stripped"

mkdir -p "$scratch/win" "$scratch/linux"
win_root="Z:${scratch//\//\\}\\win"
MIRVEL_ROOT="$win_root" wine "$win_bin/mirvel-service.exe" run </dev/null >/dev/null 2>&1 &
pids+=($!)
MIRVEL_ROOT="$win_root" wait_answers wine "$win_bin/pipe-timing.exe"
sleep 2  # idle: past its start-up
rss=$(grep VmRSS "/proc/${pids[0]}/status" | awk '{print $2}')
echo "idle service under wine: VmRSS of its wine process ${rss} KiB (wine's own libraries included)"
# The working set as Windows counts it, read right after the calls.
MIRVEL_ROOT="$win_root" wine "$win_bin/pipe-timing.exe" --resident-of mirvel-service.exe "$calls" | tr -d '\r' |
  sed 's/^round trip/wine named pipe: round trip/; s/^mirvel-service.exe/working set of mirvel-service.exe/'

MIRVEL_ROOT="$scratch/linux" "$linux_bin/mirvel-service" run </dev/null >/dev/null 2>&1 &
pids+=($!)
MIRVEL_ROOT="$scratch/linux" wait_answers "$linux_bin/pipe-timing"
echo "Linux pipe ($linux_bin): $(MIRVEL_ROOT="$scratch/linux" "$linux_bin/pipe-timing" "$calls")"
