#pragma once
// The supervisor keeps the wanted connection running: once a second it marks the channel in use
// as seen, clears the restart bookkeeping after a stable run, and starts dead cores again from
// the same plan after a pause that doubles with each restart, giving up after the third restart
// without a stable run. It writes nothing to standard error; failures end up in last_error.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "platform/env.h"
#include "service/request_dispatch.h"
#include "service/service_state.h"

namespace mirvel::service {

inline constexpr std::chrono::seconds SUPERVISOR_TICK{1};
inline constexpr int64_t STABLE_RUN_SECS = 30;
inline constexpr uint32_t MAX_AUTO_RESTARTS = 3;
inline constexpr uint32_t MAX_RESTART_DELAY_STEP = 3;
inline constexpr std::string_view SUPERVISOR_GIVE_UP_TEXT =
    "Не удалось поднять туннель. Проверьте, не занят ли сетевой адаптер другим VPN.";

struct SupervisorDeps {
  // Called without the state lock.
  // True when the whole pause passed, false when a stop cut it short.
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  CoreControl cores;  // start_core and poll_core
  std::function<void(std::string_view channel)> mark_seen;
};

// The environment's clock, a sleep on it that `stop` cuts short, the real cores and the channel statistics of
// the data folder, all as env has them.
SupervisorDeps service_supervisor_deps(platform::Env& env, std::stop_token stop = {});

// One check: the tick's sleep, then the work under the state lock (released during a pause).
void supervisor_check(SharedServiceState& shared, const SupervisorDeps& deps);

// Checks until `stop` is requested.
void supervisor_loop(ServiceStateRef shared, const SupervisorDeps& deps, std::stop_token stop);

}  // namespace mirvel::service
