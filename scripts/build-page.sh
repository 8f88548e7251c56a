#!/usr/bin/env bash
# Builds the page from ui/ into the folder given, installing its npm packages from the lock
# file when they are missing or older than it. Several builds of one tree may run at once, so
# the packages are installed under a lock.
# Usage: scripts/build-page.sh <output folder>
set -euo pipefail
cd "$(dirname "$0")/../ui"
out=$1
(
  flock 9
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
) 9<package-lock.json
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
