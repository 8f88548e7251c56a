#pragma once
// The connect request the service benchmarks send: proxy-only, twelve nodes with literal
// addresses (documentation range, never dialled by the test doubles), so nothing is resolved.

#include <string>

#include <nlohmann/json.hpp>

#include "core/server_node_json.h"

namespace mirvel::bench {

inline std::string proxy_only_connect_line() {
  nlohmann::json nodes = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) {
    ServerNode n;
    n.id = std::to_string(i);
    n.address = "203.0.113." + std::to_string(i + 1);
    n.port = 443;
    n.remark = "Нидерланды " + std::to_string(i) + " app_bench";
    n.protocol = Vless{"uuid", "sni.example", "pubkey", "ab12", "xtls-rprx-vision", "chrome", "tcp", "", "", "", ""};
    n.raw = "vless://" + n.id;
    nodes.push_back(n);
  }
  return nlohmann::json{{"cmd", "connect"}, {"nodes", nodes}, {"country", "Нидерланды"}, {"proxy_only", true}}.dump() +
         "\n";
}

}  // namespace mirvel::bench
