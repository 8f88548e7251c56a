#!/usr/bin/env bash
# Builds the programs and runs the service in the console ("mirvel-service run"), with every
# machine-wide path under a local folder (MIRVEL_ROOT, default ./run-root). Talk to it with
# build/release/bin/pipe-call. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

export MIRVEL_ROOT=${MIRVEL_ROOT:-$PWD/run-root}
mkdir -p "$MIRVEL_ROOT"
bin=build/release/bin
for core in xray sing-box; do
  [ -x "$bin/$core" ] || echo "note: no $core in $bin; a connect will answer core_start_failed"
done
echo "mirvel-service run (MIRVEL_ROOT=$MIRVEL_ROOT, pipe $MIRVEL_ROOT/run/mirvel/MirvelService)"
exec "$bin/mirvel-service" run
