#include "desktop/latency_probe.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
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

namespace {

// Workers for blocking probes. The pool grows to as many probes as run at once, so no probe
// waits behind another, and keeps idle workers a while, since starting threads costs more than
// the probes of a loopback target do. Never destroyed: its detached workers may outlive main.
class BlockingPool {
public:
  // False when no worker could be started; the task then never runs.
  bool spawn(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      ready_.notify_one();
      return true;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!queue_.empty()) {
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      ++idle_;
      bool woken = ready_.wait_for(lock, kIdleLife, [this] { return !queue_.empty(); });
      --idle_;
      if (!woken) return;
    }
  }

  static constexpr std::chrono::seconds kIdleLife{10};
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;  // workers waiting for a task
};

BlockingPool& probe_pool() {
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

}  // namespace

std::vector<PingResult> ping_nodes(const std::vector<PingTarget>& targets, const ProbeNetwork& net) {
  std::vector<std::optional<PingResult>> slots(targets.size());
  std::mutex mu;
  std::condition_variable done;
  std::size_t running = 0;

  // Every probe starts before any is awaited, so the call lasts about one time-out.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    bool started = probe_pool().spawn([&, i] {
      std::optional<PingResult> r;
      try {
        r = ping_target(targets[i].address, targets[i].port, net);
      } catch (...) {
        // An abnormal end leaves the slot empty: the target is left out.
      }
      std::lock_guard lock(mu);
      slots[i] = std::move(r);
      if (--running == 0) done.notify_one();
    });
    if (!started) {
      std::lock_guard lock(mu);
      --running;
    }
  }
  {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return running == 0; });
  }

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
