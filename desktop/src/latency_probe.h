#pragma once
// TCP latency probes behind the command ping_nodes: for each (address, port) the time to
// resolve the address and open a TCP connection to it. Nothing is cached between calls; every
// function is safe to call from several threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/task_pool.h"
#include "platform/tcp_probe.h"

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

// The network operations a probe uses; tests put fakes in their place.
struct ProbeNetwork {
  platform::Resolver resolve = platform::system_resolve;
  std::function<bool(const platform::IpEndpoint&, std::chrono::nanoseconds)> connect =
      platform::tcp_connect_and_close;
};

// Probes one target, blocking for up to the resolver's time plus PING_CONNECT_TIMEOUT.
// An IP literal skips the resolver; of a name only the first resolved address is tried.
PingResult ping_target(const std::string& address, std::uint16_t port,
                       const ProbeNetwork& net = {});

// Probes every target at once, each as a task of its own on `pool`, and calls `done` once with
// the results in target order: from the task of the probe that ended last, or at once on the
// calling thread when there is no target or no probe could start. No task waits for another.
// A probe that ends abnormally (it throws, or its task cannot start) has no element, and the
// later ones move up. The results come about as late as the slowest probe. `net` is copied.
void start_ping_nodes(std::vector<PingTarget> targets, TaskPool& pool,
                      std::function<void(std::vector<PingResult>)> done, const ProbeNetwork& net = {});

// The same, waiting for the results on the calling thread, which must not be a task of `pool`.
std::vector<PingResult> ping_nodes(const std::vector<PingTarget>& targets, TaskPool& pool,
                                   const ProbeNetwork& net = {});

// {"address", "port", "ms"} in that order, "ms" null when absent.
nlohmann::ordered_json to_json(const PingResult& result);
nlohmann::ordered_json to_json(const std::vector<PingResult>& results);

}  // namespace mirvel::desktop
