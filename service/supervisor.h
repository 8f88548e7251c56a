#pragma once
// The supervisor keeps the wanted connection running: once a second, and at once when a core
// exits, it marks the channel in use as seen, clears the restart bookkeeping after a stable run,
// and starts dead cores again from the same plan after a pause that doubles with each restart,
// giving up after the third restart without a stable run. Failures end up in last_error; a
// restart refused because another program holds a core's port is also logged and reported as
// such (port_refusal), and so is giving up.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "platform/env.h"
#include "service/channel_store.h"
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
  // The wait before each check: at most the tick, shorter when a core exits; false when a stop
  // cut it short. Without it, the tick's sleep.
  std::function<bool(std::chrono::milliseconds)> wait_tick;
  std::function<std::chrono::steady_clock::time_point()> now;
  CoreControl cores;  // start_core and poll_core
  std::function<void(std::string_view channel)> mark_seen;
};

// The environment's clock, a sleep on it that `stop` cuts short and the real cores, all as env has
// them, and `channels` (the service's one store, service_channel_store).
// With `exits`, a check comes as soon as a core exits, not only once a second.
SupervisorDeps service_supervisor_deps(platform::Env& env, std::shared_ptr<ChannelStore> channels,
                                       std::stop_token stop = {}, std::shared_ptr<CoreExits> exits = nullptr);

// One check: the tick's sleep, then the work under the state lock (released during a pause).
void supervisor_check(SharedServiceState& shared, const SupervisorDeps& deps);

// Checks until `stop` is requested.
void supervisor_loop(ServiceStateRef shared, const SupervisorDeps& deps, std::stop_token stop);

}  // namespace mirvel::service
