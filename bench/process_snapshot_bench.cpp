// The process look-ups that run on a timer: the update's wait for the desktop program asks every
// 200 ms, and the running-programs list walks every process.

#include <benchmark/benchmark.h>

#include "platform/process_snapshot.h"
#include "service/core_processes.h"

namespace {

void BM_ProcessSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    auto snap = mirvel::platform::process_snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_ProcessSnapshot);

void BM_ProcessSnapshotNames(benchmark::State& state) {
  for (auto _ : state) {
    auto snap = mirvel::platform::process_snapshot(mirvel::platform::SnapshotDetail::names);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_ProcessSnapshotNames);

void BM_FindProcessesByName(benchmark::State& state) {
  for (auto _ : state) {
    auto pids = mirvel::service::find_processes_by_name({"xray", "sing-box"});
    benchmark::DoNotOptimize(pids);
  }
}
BENCHMARK(BM_FindProcessesByName);

}  // namespace
