#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer and UBSan, then runs each fuzz target for a
# bounded time from its seed corpus, then runs each benchmark once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The page's packages, exactly as locked; the page tests and the program's build use them.
npm ci --prefix ui --no-audit --no-fund --loglevel=error

jobs=$(nproc)
# A rebuild of the same sources, in any checkout under one folder, comes from the cache.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The Windows backend, cross-built, and its tests under wine.
JOBS="$jobs" bash scripts/test-windows.sh

# Fuzzing: each target runs FUZZ_SECONDS (default 30) on a scratch copy of its seeds.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzz_seconds=${FUZZ_SECONDS:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for f in fuzz/*_fuzz.cpp; do
  [ -e "$f" ] || continue
  name=$(basename "$f" .cpp)
  mkdir -p "$scratch/$name"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$scratch/$name/"; fi
  echo "fuzzing $name for ${fuzz_seconds}s"
  "build/fuzz/bin/$name" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
    -artifact_prefix="$scratch/" "$scratch/$name" 2>"$scratch/$name.log" || {
    tail -n 60 "$scratch/$name.log"
    echo "fuzz target $name failed"
    exit 1
  }
done

# Benchmarks: built in release and run briefly so they keep working; figures in bench/README.md.
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
# Each runs with a temporary folder of its own, which it must leave empty.
for b in build/bench/bin/*_bench; do
  [ -x "$b" ] || continue
  bench_tmp=$(mktemp -d)
  TMPDIR="$bench_tmp" "$b" --benchmark_min_time=0.05 >/dev/null
  if [ -n "$(ls -A "$bench_tmp")" ]; then
    echo "benchmark $(basename "$b") left files in its temporary folder:"
    ls -A "$bench_tmp"
    exit 1
  fi
  rmdir "$bench_tmp"
done
echo "all tests, fuzz runs and benchmarks passed"
