// The pipe server over the real socket: a status round trip, alone and beside a slow client that
// keeps reconnecting, and a proxy-only connect of 12 nodes with literal addresses from the
// request line to the "connected" reply, with the test doubles of the cores. Each reports the
// median of its iterations in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/connect_line.h"
#include "core/server_node_json.h"
#include "platform/env.h"
#include "platform/pipes.h"
#include "service/channel_store.h"
#include "service/core_processes.h"
#include "service/pipe_server_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace mirvel;
using namespace mirvel::service;
using Clock = std::chrono::steady_clock;

// One service in this process for all benchmarks, over a scratch machine root.
struct BenchService {
  fs::path root;
  std::unique_ptr<platform::Env> env;
  std::shared_ptr<ChannelStore> store;
  CoreSite site{Error("unset"), {}};
  PipeServerDeps deps;
  ServiceStateRef shared = make_service_state();
  std::unique_ptr<platform::PipeServer> server;
  std::jthread serving;

  BenchService() {
    root = fs::temp_directory_path() / ("mirvel-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "install");
    platform::ProcessEnvironment variables;
    variables.set("MIRVEL_ROOT", root.string());
    env = platform::make_system_env(variables);
    ::unsetenv("MIRVEL_FAKE_CORE_RECORDS");  // the doubles record nothing
    platform::ignore_sigpipe();
    for (auto [from, to] : {std::pair{"fake-xray", xray_file_name()}, {"fake-sing-box", singbox_file_name()}}) {
      fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / from, root / "install" / to);
    }
    store = service_channel_store(*env);
    site = CoreSite{root / "install" / "mirvel-service", env->paths().machine_data_dir()};
    site.channels = store;
    deps = service_pipe_server_deps(*env, store);
    deps.cores.start_core = [this](const ConnectPlan& plan, CorePortHold& held) {
      return start_core(*env, site, plan, held);
    };
    auto created = create_pipe(deps);
    if (!created) throw std::runtime_error(created.error().joined());
    server = std::move(created).value();
    serving = std::jthread([this](std::stop_token stop) { serve_pipe(*server, *shared, deps, stop); });
  }

  ~BenchService() {
    serving.request_stop();
    serving.join();
    {
      std::lock_guard lock(shared->mutex);
      shared->state.core.reset();  // ends the cores' doubles
    }
    server.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The whole exchange: connect (waiting out a server still finishing the last client), write,
  // read, close.
  std::string call(const std::string& line) {
    platform::PipeDial d;
    do {
      d = env->pipes().dial(env->paths().service_pipe_path());
    } while (d.outcome == platform::PipeDialOutcome::busy);
    if (d.outcome != platform::PipeDialOutcome::connected) throw std::runtime_error(d.error);
    if (!d.call.send(line).ok()) throw std::runtime_error("send");
    auto reply = d.call.read_line(std::chrono::seconds(30));
    if (!reply) throw std::runtime_error(reply.error().joined());
    return *reply;
  }
};

BenchService& service() {
  static BenchService s;  // its thread is stopped and joined at exit
  return s;
}

void report_median(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us.empty() ? 0 : us[us.size() / 2];
}

// Each iteration's status call, in microseconds.
std::vector<double> time_status_calls(benchmark::State& state, BenchService& s) {
  const std::string line = "{\"cmd\":\"status\"}\n";
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string reply = s.call(line);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(reply);
  }
  return us;
}

void BM_StatusRoundTrip(benchmark::State& state) {
  std::vector<double> us = time_status_calls(state, service());
  report_median(state, us);
}
BENCHMARK(BM_StatusRoundTrip);

// The same while another program holds a connection of its own, sends one byte and reconnects as
// soon as the service drops it: a wait for a free instance counts in the call. The slowest call
// is reported too; the person's page needs it well under 2 s.
void BM_StatusRoundTripBesideASlowClient(benchmark::State& state) {
  BenchService& s = service();
  const fs::path path = s.env->paths().service_pipe_path();
  std::atomic<int> slow_connections = 0;
  std::jthread slow([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      platform::PipeDial d = s.env->pipes().dial(path);
      if (d.outcome != platform::PipeDialOutcome::connected) continue;
      ++slow_connections;
      (void)d.call.send(" ");
      (void)d.call.read_line(std::chrono::seconds(30));  // until the service drops it
    }
  });
  while (slow_connections == 0) std::this_thread::yield();
  std::vector<double> us = time_status_calls(state, s);
  state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
  state.counters["slow_connections"] = slow_connections.load();
  report_median(state, us);
}
BENCHMARK(BM_StatusRoundTripBesideASlowClient);

void BM_ProxyOnlyConnectOfTwelveNodes(benchmark::State& state) {
  BenchService& s = service();
  const std::string line = mirvel::bench::proxy_only_connect_line();
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string reply = s.call(line);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (reply.find("\"connected\"") == std::string::npos) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
  report_median(state, us);
  s.call("{\"cmd\":\"disconnect\"}\n");
}
BENCHMARK(BM_ProxyOnlyConnectOfTwelveNodes)->Unit(benchmark::kMillisecond);

}  // namespace
