#include "latency_probe.h"

#include <limits>
#include <thread>

namespace mirvel::desktop {

PingResult ping_target(const std::string& address, std::uint16_t port, const ProbeNetwork& net) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  PingResult result{address, port, std::nullopt};

  std::optional<platform::IpEndpoint> to = platform::parse_ip_literal(address, port);
  if (!to) to = net.resolve(address, port);
  if (!to || !net.connect(*to, PING_CONNECT_TIMEOUT)) return result;

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  result.ms = elapsed.count() >= static_cast<std::int64_t>(kMax)
                  ? kMax
                  : static_cast<std::uint32_t>(elapsed.count());
  return result;
}

std::vector<PingResult> ping_nodes(const std::vector<PingTarget>& targets, const ProbeNetwork& net) {
  std::vector<std::optional<PingResult>> slots(targets.size());
  std::vector<std::thread> workers;
  workers.reserve(targets.size());

  // Every probe starts before any is awaited, so the call lasts about one time-out.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    try {
      workers.emplace_back([&, i] {
        try {
          slots[i] = ping_target(targets[i].address, targets[i].port, net);
        } catch (...) {
          // An abnormal end leaves the slot empty: the target is left out.
        }
      });
    } catch (const std::system_error&) {
      // No thread for this target: it ends abnormally on its own.
    }
  }
  for (auto& w : workers) w.join();

  std::vector<PingResult> answer;
  answer.reserve(targets.size());
  for (auto& slot : slots) {
    if (slot) answer.push_back(std::move(*slot));
  }
  return answer;
}

nlohmann::ordered_json to_json(const PingResult& result) {
  nlohmann::ordered_json j;
  j["address"] = result.address;
  j["port"] = result.port;
  j["ms"] = result.ms ? nlohmann::ordered_json(*result.ms) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<PingResult>& results) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : results) arr.push_back(to_json(r));
  return arr;
}

}  // namespace mirvel::desktop
