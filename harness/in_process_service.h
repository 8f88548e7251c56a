#pragma once
// The service's pipe server, request handling and core starts inside the test process, on an
// install folder that holds the test doubles of the cores. Tests adjust `deps` before start().

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/pipes.h"
#include "service/channel_store.h"
#include "service/core_processes.h"
#include "service/core_programs.h"
#include "service/pipe_server_loop.h"
#include "harness/core_doubles.h"

namespace mirvel::service::testing {

class InProcessService {
public:
  // `env` names the folders (a scratch root's) and outlives the service.
  InProcessService(platform::Env& env, const std::filesystem::path& install)
      : store(service_channel_store(env)),
        deps(service_pipe_server_deps(env, store)),
        shared(make_service_state()) {
    deps.install_dir = [install] { return Result<std::filesystem::path>(install); };
    auto site = std::make_shared<CoreSite>(CoreSite{install / "mirvel-service", env.paths().machine_data_dir()});
    site->channels = store;
    deps.cores.start_core = [&env, site](const ConnectPlan& plan, CorePortHold& held) {
      return start_core(env, *site, plan, held);
    };
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;
  ~InProcessService() {
    stop();
    std::lock_guard lock(shared->mutex);
    if (shared->state.core) {
      CoreProcesses core = std::move(*shared->state.core);
      shared->state.core.reset();
      stop_core(std::move(core));
    }
  }

  // The real serving cycle, its instances' threads beside it, until stop() or the end of the object.
  void start() {
    auto server = create_pipe(deps);
    ASSERT_TRUE(server.ok()) << server.error().joined();
    server_ = std::move(server).value();
    thread_ = std::jthread([this](std::stop_token stop) { serve_pipe(*server_, *shared, deps, stop); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

  std::shared_ptr<ChannelStore> store;
  PipeServerDeps deps;
  ServiceStateRef shared;

private:
  std::unique_ptr<platform::PipeServer> server_;
  std::jthread thread_;
};

}  // namespace mirvel::service::testing
