#!/usr/bin/env bash
# Runs a test program with a private X display of its own (Xvfb on a number it picks itself),
# for the Windows tests that show windows under wine: with_display.sh PROGRAM [ARGS...].
# The display ends with the program.
set -euo pipefail
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
# The server writes the display's number into the pipe once it accepts clients; one that ends
# first closes the pipe without a word.
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
number=""
read -r -t 20 number <"$dir/display" || true
[ -n "$number" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=:$number MIRVEL_TEST_DISPLAY_TESTS=1
"$@"
