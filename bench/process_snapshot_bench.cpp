// The process look-ups that run on a timer: the update's wait for the desktop program asks every
// 200 ms, and the running-programs list walks every process.

#include <benchmark/benchmark.h>

#include "platform/env.h"
#include "service/core_processes.h"

namespace {

mirvel::platform::Processes& processes() {
  static const auto env = mirvel::platform::make_system_env(mirvel::platform::ProcessEnvironment::of_this_process());
  return env->processes();
}

void BM_ProcessSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    auto snap = processes().snapshot(mirvel::platform::SnapshotDetail::names_and_paths);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_ProcessSnapshot);

void BM_ProcessSnapshotNames(benchmark::State& state) {
  for (auto _ : state) {
    auto snap = processes().snapshot(mirvel::platform::SnapshotDetail::names);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_ProcessSnapshotNames);

void BM_FindProcessesByName(benchmark::State& state) {
  for (auto _ : state) {
    auto pids = mirvel::service::find_processes_by_name(processes(), {"xray", "sing-box"});
    benchmark::DoNotOptimize(pids);
  }
}
BENCHMARK(BM_FindProcessesByName);

}  // namespace
