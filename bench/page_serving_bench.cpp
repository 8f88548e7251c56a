// Serving the page: the largest asset of the embedded table (lookup, brotli decode, content
// type) and the start page with its completed policy. Goal: under 2 ms for the largest asset.

#include <benchmark/benchmark.h>

#include "desktop/app_info.h"
#include "desktop/page_table.h"
#include "shell/page_assets.h"

namespace {

const mirvel::shell::PageAsset& largest() {
  const auto& table = mirvel::desktop::page_assets();
  const mirvel::shell::PageAsset* best = &table.entries[0];
  for (const auto& a : table.entries) {
    if (a.served_size > best->served_size) best = &a;
  }
  return *best;
}

void BM_LargestAsset(benchmark::State& state) {
  const auto& table = mirvel::desktop::page_assets();
  std::string path(largest().key);
  for (auto _ : state) {
    auto r = mirvel::shell::answer_page_request(table, mirvel::app_info::SECURITY_POLICY, path);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(path + " " + std::to_string(largest().served_size) + " bytes");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(largest().served_size));
}
BENCHMARK(BM_LargestAsset)->Unit(benchmark::kMicrosecond);

void BM_StartPage(benchmark::State& state) {
  const auto& table = mirvel::desktop::page_assets();
  for (auto _ : state) {
    auto r = mirvel::shell::answer_page_request(table, mirvel::app_info::SECURITY_POLICY, "/");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StartPage)->Unit(benchmark::kMicrosecond);

}  // namespace
