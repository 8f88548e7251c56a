#!/usr/bin/env bash
# Runs a Windows test program under wine on the tests' X display: wine's X driver reads DISPLAY
# from its own process's Unix environment, not from the Windows environment a test could set, so
# it has to be there when wine starts. DISPLAY_FILE is the Xvfb fixture's (absent while ctest
# only lists the tests). With a display, the tests that show windows are told they may
# (MIRVEL_TEST_DISPLAY_TESTS); without one they skip, and ctest reports them skipped.
# usage: with_test_display.sh DISPLAY_FILE WINE PROGRAM [ARGS...]
set -euo pipefail
display_file=$1
shift
if [ -s "$display_file" ]; then
  DISPLAY=$(cat "$display_file")
  export DISPLAY MIRVEL_TEST_DISPLAY_TESTS=1
fi
exec "$@"
