// list_processes on this machine, with the X display when DISPLAY names one: under 20 ms.

#include <benchmark/benchmark.h>

#include "desktop/process_list.h"
#include "platform/env.h"

namespace {

void BM_ListProcesses(benchmark::State& state) {
  std::size_t entries = 0;
  auto env = mirvel::platform::make_system_env(mirvel::platform::ProcessEnvironment::of_this_process());
  for (auto _ : state) {
    auto list = mirvel::desktop::list_processes(env->processes());
    entries = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
