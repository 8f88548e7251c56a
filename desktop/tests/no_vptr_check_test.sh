#!/usr/bin/env bash
# The sanitizer build of the programs that run the web engine: none of their objects may carry
# UBSan's vptr check (its handler is then not called from anywhere in the program), while a
# program without the engine still does, so the check is known to show up where it is built in.
# Usage: no_vptr_check_test.sh <program with vptr> <engine program>...
set -euo pipefail
handler=__ubsan_handle_dynamic_type_cache_miss
calls_handler() { local symbols; symbols=$(nm -D --undefined-only "$1"); [[ $symbols == *"$handler"* ]]; }
with=$1
shift
calls_handler "$with" || { echo "no vptr check found in $with: the test cannot tell"; exit 1; }
status=0
for program in "$@"; do
  if calls_handler "$program"; then
    echo "$program still has objects built with the vptr check"
    status=1
  fi
done
exit $status
