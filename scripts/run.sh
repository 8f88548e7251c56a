#!/usr/bin/env bash
# Builds the programs and shows what was built.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "built:"
ls -1 build/release/bin
