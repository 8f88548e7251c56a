#!/usr/bin/env bash
# Runs a Windows test program under wine on the tests' X display: wine's X driver reads DISPLAY
# from its own process's Unix environment, not from the Windows environment a test could set, so
# it has to be there when wine starts. DISPLAY_FILE is the Xvfb fixture's (absent while ctest
# only lists the tests).
# usage: with_test_display.sh DISPLAY_FILE WINE PROGRAM [ARGS...]
set -euo pipefail
display_file=$1
shift
if [ -s "$display_file" ]; then
  DISPLAY=$(cat "$display_file")
  export DISPLAY
fi
exec "$@"
