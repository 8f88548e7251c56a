#!/usr/bin/env bash
# Runs a test program with a private X display of its own (Xvfb on a number it picks itself),
# for the Windows tests that show windows under wine: with_display.sh PROGRAM [ARGS...].
# The display ends with the program. MIRVEL_TEST_X_DISPLAYS ("44,45" or "44-45") keeps it to
# those numbers on a machine shared with others, as for the other window tests.
set -euo pipefail
dir=$(mktemp -d)
xvfb=""
trap '[ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; } || true; rm -rf "$dir"' EXIT
wanted=("")
case "${MIRVEL_TEST_X_DISPLAYS:-}" in
  *-*) mapfile -t wanted < <(seq "${MIRVEL_TEST_X_DISPLAYS%-*}" "${MIRVEL_TEST_X_DISPLAYS#*-}") ;;
  ?*) IFS=, read -ra wanted <<<"$MIRVEL_TEST_X_DISPLAYS" ;;
esac
number=""
for n in "${wanted[@]}"; do
  # The server writes the display's number into the pipe once it accepts clients; one that
  # cannot have its display ends first and closes the pipe without a word.
  rm -f "$dir/display"
  mkfifo "$dir/display"
  Xvfb ${n:+":$n"} -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" </dev/null >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 20 number <"$dir/display" || true
  [ -z "$number" ] || break
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=""
done
[ -n "$number" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=:$number MIRVEL_TEST_DISPLAY_TESTS=1
"$@"
