// ping_nodes over 256 loopback targets, half with a listener and half without: the whole call
// should stay under 50 ms.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "desktop/latency_probe.h"

namespace {

int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4096);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void BM_PingNodes256Loopback(benchmark::State& state) {
  std::vector<int> listeners;
  std::vector<mirvel::desktop::PingTarget> targets;
  std::vector<int> released;
  std::vector<std::uint16_t> closed_ports;
  for (int i = 0; i < 128; ++i) {
    std::uint16_t open = 0, closed = 0;
    listeners.push_back(listen_on_loopback(open));
    released.push_back(listen_on_loopback(closed));
    closed_ports.push_back(closed);
    targets.push_back({"127.0.0.1", open});
  }
  // Released only now, so no open port takes a closed one's number: nothing listens there.
  for (int fd : released) ::close(fd);
  for (std::uint16_t p : closed_ports) targets.push_back({"127.0.0.1", p});
  mirvel::desktop::TaskPool pool;
  auto env = mirvel::platform::make_system_env(mirvel::platform::ProcessEnvironment());
  for (auto _ : state) {
    auto results = mirvel::desktop::ping_nodes(*env, targets, pool);
    benchmark::DoNotOptimize(results);
    state.PauseTiming();
    // Empty the accept queues so every round connects afresh.
    for (int fd : listeners) {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        ::close(c);
      }
    }
    state.ResumeTiming();
  }
  for (int fd : listeners) ::close(fd);
}
BENCHMARK(BM_PingNodes256Loopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
