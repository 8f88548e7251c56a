/*
 * Times three steps on the way to a tunnel: building the xray configuration for 12 nodes, building
 * the sing-box configuration from long bypass lists, and choosing among 10,000 nodes. The first
 * and last take their input from node(), while the sing-box one makes its own lists. Input is
 * prepared before each timed loop, so its cost stays out of the result. The benchmarks share no
 * state and need no order.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/channel_selection.h"
#include "core/singbox_config.h"
#include "core/xray_config.h"

namespace mirvel {
namespace {

// The same i gives the same node. The protocol repeats every three nodes and the remark's suffix
// every four, so the pairings vary: node(8) is a Hysteria2 node at 2001:db8::8 with the remark
// "Node 8 app_tg".
ServerNode node(size_t i) {
  const std::string n = std::to_string(i);
  const std::string remark = "Node " + n + (i % 4 == 0 ? " app_tg" : "");
  switch (i % 3) {
    case 0:
      // The remainder keeps the last octet within 0 to 249. Odd numbers get grpc and even ones
      // tcp, so node 3 differs from nodes 0 and 6.
      return ServerNode{n, "203.0.113." + std::to_string(i % 250), 443, remark,
                        Vless{"b831381d-6324-4d53-ad4f-8cda48b30811", "www.example.com",
                              "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "6ba85179e30d4fc2",
                              "xtls-rprx-vision", "chrome", i % 2 ? "grpc" : "tcp", "svc", "", "",
                              ""},
                        "vless://"};
    case 1:
      return ServerNode{n, "198.51.100.7", 443, remark, Trojan{"password-" + n, "sni.example"},
                        "trojan://"};
    default:
      return ServerNode{n, "2001:db8::" + std::to_string(i % 9000), 36712, remark,
                        Hysteria2{"pw", "hy.example", true, "obfs"}, "hy2://"};
  }
}

void BM_BuildXrayConfig12(benchmark::State& state) {
  std::vector<ServerNode> nodes;
  for (size_t i = 0; i < 12; ++i) nodes.push_back(node(i));
  for (auto _ : state) {
    auto text = build_xray_config(nodes, LocalProxy{10808, true});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildXrayConfig12)->Unit(benchmark::kMicrosecond);

void BM_BuildSingboxConfig(benchmark::State& state) {
  BypassOptions options;
  for (size_t i = 0; i < 200; ++i) {
    options.bypass_apps.push_back("C:\\Program Files\\App " + std::to_string(i) + "\\App" +
                                  std::to_string(i) + ".EXE");
    options.sites.push_back("https://User@Site" + std::to_string(i) + ".Example.com:443/path?q");
  }
  std::vector<std::string> addresses;
  for (size_t i = 0; i < 12; ++i) {
    addresses.push_back(i % 3 == 2 ? "2001:db8:0:0:1::" + std::to_string(i)
                        : i % 3 == 1 ? "host" + std::to_string(i) + ".example"
                                     : "203.0.113." + std::to_string(i));
  }
  for (auto _ : state) {
    auto text = build_singbox_config(10820, options, addresses);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildSingboxConfig)->Unit(benchmark::kMicrosecond);

void BM_SelectNodes(benchmark::State& state) {
  std::vector<ServerNode> nodes;
  for (size_t i = 0; i < 10000; ++i) nodes.push_back(node(i));
  std::vector<std::string> seen, failed;
  // The seen names carry the even numbers up to 9998 and the failed ones every seventh from 1 to
  // 6994. They overlap: "Node 8" is in both lists.
  for (size_t i = 0; i < 5000; ++i) seen.push_back("Node " + std::to_string(i * 2));
  for (size_t i = 0; i < 1000; ++i) failed.push_back("Node " + std::to_string(i * 7 + 1));
  uint64_t counter = 0;
  for (auto _ : state) {
    // The counter moves on with each iteration, so the loop does not time one identical call over
    // and over.
    auto chosen = select_nodes(nodes, counter++, seen, failed);
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_SelectNodes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirvel
