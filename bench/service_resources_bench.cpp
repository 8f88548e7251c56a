// What the running service holds of the machine: its resident memory and the CPU time it takes,
// first idle (no client, the supervisor ticking once a second), then connected in proxy-only mode
// with the test double of xray, while a client asks for the status every second as the page
// does. Goal: under 8 MB resident and next to no CPU time idle. The cores are processes of their
// own and are not counted.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/connect_line.h"
#include "platform/env.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/testing/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace mirvel;
using namespace std::chrono_literals;

constexpr auto kWindow = 5s;

// A copy of the service and the doubles of the cores under a machine root of their own, removed
// at the end.
struct ServiceRun {
  fs::path root;
  std::unique_ptr<platform::Env> env;
  fs::path pipe;
  std::optional<platform::ChildProcess> service;

  ServiceRun() {
    root = fs::temp_directory_path() / ("mirvel-service-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "install");
    const fs::path bin = MIRVEL_TEST_BIN_DIR;
    fs::copy_file(bin / "mirvel-service", root / "install" / "mirvel-service");
    fs::copy_file(bin / "fake-xray", root / "install" / "xray");
    fs::copy_file(bin / "fake-sing-box", root / "install" / "sing-box");
    // The service reads its root from the environment it starts with, which is this one's.
    ::setenv("MIRVEL_ROOT", root.c_str(), 1);
    ::unsetenv("MIRVEL_FAKE_CORE_RECORDS");
    env = platform::make_system_env(platform::ProcessEnvironment::of_this_process());
    pipe = env->paths().service_pipe_path();
    platform::ignore_sigpipe();
    auto child = env->processes().spawn(root / "install" / "mirvel-service", {"run"},
                                               {platform::Stdio::null_device, platform::Stdio::null_device,
                                                platform::Stdio::null_device});
    if (!child) throw std::runtime_error(child.error().joined());
    service.emplace(std::move(*child));
    // Ready once it answers.
    if (platform::testing::eventually([&] { return bool(call("{\"cmd\":\"status\"}\n")); }, 5s)) return;
    throw std::runtime_error("the service never answered");
  }
  ~ServiceRun() {
    if (service) (void)service->kill_and_wait();
    // The cores it started end with it; what they leave goes with the root.
    std::this_thread::sleep_for(100ms);
    std::error_code ec;
    fs::remove_all(root, ec);
    ::unsetenv("MIRVEL_ROOT");
  }

  std::optional<std::string> call(const std::string& line) {
    platform::PipeDial d = env->pipes().dial(pipe);
    if (d.outcome != platform::PipeDialOutcome::connected || !d.call.send(line).ok()) return std::nullopt;
    auto reply = d.call.read_line(std::chrono::seconds(10));
    if (!reply) return std::nullopt;
    return *reply;
  }

  platform::ProcessUsage usage() {
    auto u = env->processes().usage(service->pid());
    if (!u) throw std::runtime_error(u.error().joined());
    return *u;
  }

  // CPU milliseconds per second and resident megabytes over the window, with a status call
  // each second when `polled`.
  std::pair<double, double> measure(bool polled) {
    platform::ProcessUsage start = usage();
    auto begin = std::chrono::steady_clock::now();
    for (auto t = begin; t < begin + kWindow; t += 1s) {
      std::this_thread::sleep_until(t);
      if (polled) (void)call("{\"cmd\":\"status\"}\n");
    }
    std::this_thread::sleep_until(begin + kWindow);
    platform::ProcessUsage end = usage();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double cpu_ms = std::chrono::duration<double, std::milli>(end.cpu_time - start.cpu_time).count();
    return {cpu_ms / seconds, static_cast<double>(end.resident_bytes) / (1024.0 * 1024.0)};
  }
};

void BM_ServiceIdleAndConnected(benchmark::State& state) {
  for (auto _ : state) {
    ServiceRun run;
    auto [idle_cpu, idle_rss] = run.measure(false);
    auto reply = run.call(mirvel::bench::proxy_only_connect_line());
    if (!reply || reply->find("\"connected\"") == std::string::npos) {
      state.SkipWithError(reply ? reply->c_str() : "no answer to connect");
      break;
    }
    auto [connected_cpu, connected_rss] = run.measure(true);
    (void)run.call("{\"cmd\":\"disconnect\"}\n");
    state.counters["idle_rss_MB"] = idle_rss;
    state.counters["idle_cpu_ms_per_s"] = idle_cpu;
    state.counters["connected_rss_MB"] = connected_rss;
    state.counters["connected_cpu_ms_per_s"] = connected_cpu;
  }
}
BENCHMARK(BM_ServiceIdleAndConnected)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
