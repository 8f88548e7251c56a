#pragma once
// Core control for tests that are about the service state, not the cores: a "core" is a fake
// child with no process behind it, and whether it is alive is up to the test.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/fake_child.h"
#include "platform/testing/fake_network.h"
#include "service/request_dispatch.h"

namespace mirvel::service::testing {

struct FakeCores {
  std::vector<std::string> started;  // display names of the plans started, in order
  std::vector<std::string> stopped;  // display names of the runs stopped
  bool fail_start = false;
  bool port_held = false;  // a start is refused as start_core refuses one on a port another holds
  bool xray_dead = false;  // the next poll finds the run dead
  uint32_t next_pid = 1000;
  // Where a run's end holds its ports, as xray's exit watcher does; none: nowhere. A start lets
  // go of the ports held as start_core does, and records which they were.
  platform::testing::FakeNetwork* network = nullptr;
  std::vector<std::vector<CorePort>> held_at_start;
  // When a started run counts as started.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

  // What xray's exit watcher does at the end of a run.
  void end(CoreProcesses& core) const;

  CoreControl control() {
    return CoreControl{
        [this](const ConnectPlan& plan, CorePortHold& held) -> Result<CoreProcesses> {
          started.push_back(plan.display_name);
          held_at_start.push_back(held.held());
          if (port_held) return Error("порт 10820 (UDP) занят другой программой", ErrorKind::in_use);
          if (fail_start) {
            return Error("рядом со службой нет xray: /install/xray").context("ядро не поднялось");
          }
          held.release();
          return CoreProcesses(platform::testing::fake_child(next_pid++), std::nullopt, plan, now(),
                               make_current_channel());
        },
        [this](CoreProcesses core) {
          stopped.push_back(core.display_name);
          end(core);
        },
        [this](std::optional<CoreProcesses>& core) {
          if (core && xray_dead) {
            end(*core);
            core.reset();
            xray_dead = false;
          }
        },
    };
  }
};

inline void FakeCores::end(CoreProcesses& core) const {
  if (network) core.ports_after_exit->hold(*network, core_ports(core.proxy_only));
}

inline ConnectPlan plan_named(std::string name, std::vector<std::string> channels = {"a", "b", "c"}) {
  ConnectPlan p;
  p.xray_config = "{}";
  p.display_name = std::move(name);
  p.channel_names = std::move(channels);
  p.proxy_only = true;
  return p;
}

}  // namespace mirvel::service::testing
