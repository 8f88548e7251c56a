#!/usr/bin/env bash
# A program that makes no HTTPS request (the service) loads no HTTPS client: neither libcurl nor
# libssl among its ELF's needed libraries, nor winhttp.dll among a Windows program's imports.
# What such a library loads with it cost the idle service about 5 MB of resident memory.
# Usage: no_https_client_test.sh PROGRAM
set -euo pipefail
program=$1
case "$program" in
  *.exe) libraries=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p') ;;
  *) libraries=$(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p') ;;
esac
[ -n "$libraries" ] || { echo "$(basename "$program"): no libraries read"; exit 1; }
if found=$(grep -iE '^(libcurl|libssl|winhttp)' <<<"$libraries"); then
  echo "$(basename "$program") loads an HTTPS client: $found"
  exit 1
fi
