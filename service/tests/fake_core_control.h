#pragma once
// Core control for tests that are about the service state, not the cores: a "core" is a fake
// child with no process behind it, and whether it is alive is up to the test.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/fake_child.h"
#include "service/request_dispatch.h"

namespace mirvel::service::testing {

struct FakeCores {
  std::vector<std::string> started;  // display names of the plans started, in order
  std::vector<std::string> stopped;  // display names of the runs stopped
  bool fail_start = false;
  bool port_held = false;  // a start is refused as start_core refuses one on a port another holds
  bool xray_dead = false;  // the next poll finds the run dead
  uint32_t next_pid = 1000;
  // When a started run counts as started.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

  CoreControl control() {
    return CoreControl{
        [this](const ConnectPlan& plan, CorePortHold&) -> Result<CoreProcesses> {
          started.push_back(plan.display_name);
          if (port_held) return Error("порт 10820 (UDP) занят другой программой", ErrorKind::in_use);
          if (fail_start) {
            return Error("рядом со службой нет xray: /install/xray").context("ядро не поднялось");
          }
          return CoreProcesses(platform::testing::fake_child(next_pid++), std::nullopt, plan, now(),
                               make_current_channel());
        },
        [this](CoreProcesses core) { stopped.push_back(core.display_name); },
        [this](std::optional<CoreProcesses>& core) {
          if (core && xray_dead) {
            core.reset();
            xray_dead = false;
          }
        },
    };
  }
};

inline ConnectPlan plan_named(std::string name, std::vector<std::string> channels = {"a", "b", "c"}) {
  ConnectPlan p;
  p.xray_config = "{}";
  p.display_name = std::move(name);
  p.channel_names = std::move(channels);
  p.proxy_only = true;
  return p;
}

}  // namespace mirvel::service::testing
