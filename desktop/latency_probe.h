#pragma once
// TCP latency probes behind the command ping_nodes: for each (address, port) the time to
// resolve the address and open a TCP connection to it, through the environment's network and
// timed by its clock. Nothing is cached between calls; every function is safe to call from
// several threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/task_pool.h"
#include "platform/env.h"

namespace mirvel::desktop {

inline constexpr std::chrono::nanoseconds PING_CONNECT_TIMEOUT = std::chrono::milliseconds(1500);

struct PingTarget {
  std::string address;  // a host name or an IP literal, used exactly as given
  std::uint16_t port = 0;
};

struct PingResult {
  std::string address;             // the target's own text, never the resolved address
  std::uint16_t port = 0;
  std::optional<std::uint32_t> ms;  // absent when resolution or the connection failed
  bool operator==(const PingResult&) const = default;
};

// Probes one target, blocking for up to the resolver's time plus PING_CONNECT_TIMEOUT.
// An IP literal skips the resolver; of a name only the first resolved address is tried.
PingResult ping_target(platform::Env& env, const std::string& address, std::uint16_t port);

// Probes every target at once, each as a task of its own on `pool`, and calls `done` once with
// the results in target order: from the task of the probe that ended last, or at once on the
// calling thread when there is no target or no probe could start. No task waits for another.
// A probe that ends abnormally (it throws, or its task cannot start) has no element, and the
// later ones move up. The results come about as late as the slowest probe. `env` must outlive
// the probes.
void start_ping_nodes(platform::Env& env, std::vector<PingTarget> targets, TaskPool& pool,
                      std::function<void(std::vector<PingResult>)> done);

// The same, waiting for the results on the calling thread, which must not be a task of `pool`.
std::vector<PingResult> ping_nodes(platform::Env& env, const std::vector<PingTarget>& targets, TaskPool& pool);

// {"address", "port", "ms"} in that order, "ms" null when absent.
nlohmann::ordered_json to_json(const PingResult& result);
nlohmann::ordered_json to_json(const std::vector<PingResult>& results);

}  // namespace mirvel::desktop
