/*
 * Measures how long it takes to resolve an address and connect to it, for one target or for many
 * in parallel. start_ping_nodes gives each target a pool task and a slot in a shared PingCall;
 * each finished task lowers a counter, and whoever brings it to zero passes the filled slots to
 * the callback. ping_nodes wraps this in a wait on a condition variable.
 */
#include "desktop/latency_probe.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <memory>

namespace mirvel::desktop {

PingResult ping_target(platform::Env& env, const std::string& address, std::uint16_t port) {
  platform::Clock& clock = env.clock();
  // Taken before the address is parsed or resolved, so the resolver's time is part of the result.
  const auto start = clock.steady_now();
  PingResult result{address, port, std::nullopt};

  std::optional<platform::IpEndpoint> to = platform::parse_ip_literal(address, port);
  if (!to) to = platform::first_resolved(env.network(), address, port);
  if (!to || !env.network().connect_and_close(*to, PING_CONNECT_TIMEOUT)) return result;

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start);
  // Saturates instead of wrapping when the milliseconds do not fit in 32 bits.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  result.ms = elapsed.count() >= static_cast<std::int64_t>(kMax)
                  ? kMax
                  : static_cast<std::uint32_t>(elapsed.count());
  return result;
}

namespace {

// What the probes of one call share; the last probe to end hands the results on.
struct PingCall {
  platform::Env* env = nullptr;
  std::vector<PingTarget> targets;
  std::function<void(std::vector<PingResult>)> done;
  std::mutex mu;
  std::vector<std::optional<PingResult>> slots;
  std::size_t left = 0;

  // One probe fewer to wait for; the last one answers.
  void finish_one(std::size_t i, std::optional<PingResult> result) {
    {
      std::lock_guard lock(mu);
      if (result) slots[i] = std::move(result);
      // Slot and counter change under the same lock, so the caller that reaches zero sees every
      // slot written. No one else touches the slots after that, which is why they are read below,
      // and done is called, without the lock.
      if (--left != 0) return;
    }
    std::vector<PingResult> answer;
    answer.reserve(slots.size());
    for (auto& slot : slots) {
      if (slot) answer.push_back(std::move(*slot));
    }
    done(std::move(answer));
  }
};

}  // namespace

void start_ping_nodes(platform::Env& env, std::vector<PingTarget> targets, TaskPool& pool,
                      std::function<void(std::vector<PingResult>)> done) {
  auto call = std::make_shared<PingCall>();
  call->env = &env;
  call->targets = std::move(targets);
  call->done = std::move(done);
  call->slots.resize(call->targets.size());
  // One count for this loop, so no probe answers before every probe has been started.
  call->left = call->targets.size() + 1;
  for (std::size_t i = 0; i < call->targets.size(); ++i) {
    bool started = pool.spawn([call, i](std::stop_token) {
      std::optional<PingResult> r;
      try {
        r = ping_target(*call->env, call->targets[i].address, call->targets[i].port);
      } catch (...) {
        // An abnormal end leaves the slot empty: the target is left out.
      }
      call->finish_one(i, std::move(r));
    });
    // A task that was never started cannot count itself off, so it is done here; otherwise the
    // counter would never reach zero and done would not be called.
    if (!started) call->finish_one(i, std::nullopt);
  }
  // Gives back the loop's own count. With no targets, left goes from 1 to 0 here and done gets an
  // empty list; index 0 is not used because the result is empty.
  call->finish_one(0, std::nullopt);
}

std::vector<PingResult> ping_nodes(platform::Env& env, const std::vector<PingTarget>& targets, TaskPool& pool) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<PingResult>> results;
  start_ping_nodes(env, targets, pool, [&](std::vector<PingResult> r) {
    std::lock_guard lock(mu);
    results = std::move(r);
    // Notified under the lock: the waiter cannot return and destroy cv, which lives on its stack,
    // before this call is over.
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return results.has_value(); });
  return std::move(*results);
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
