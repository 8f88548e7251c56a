#!/usr/bin/env bash
# Runs a test program with a private X display of its own (Xvfb on a number it picks itself),
# for the Windows tests that show windows under wine: with_display.sh PROGRAM [ARGS...].
# The display ends with the program.
set -euo pipefail
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 200); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$dir/display" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=:$(tr -d '\n' <"$dir/display") MIRVEL_TEST_DISPLAY_TESTS=1
"$@"
