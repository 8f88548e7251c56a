#pragma once
// Nodes and inputs behind the golden documents in tests/golden/.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/server_node.h"
#include "core/singbox_config.h"
#include "platform/testing/read_file.h"

namespace mirvel::testing {

inline ServerNode vless_node(std::string address, uint16_t port, Vless v) {
  return ServerNode{"id-" + v.network, std::move(address), port, "VLESS " + v.network,
                    std::move(v), "vless://raw"};
}

// Keyed by the name part of the golden files.
inline std::map<std::string, ServerNode> golden_nodes() {
  std::map<std::string, ServerNode> n;
  n["vless_tcp"] = vless_node(
      "203.0.113.10", 443,
      Vless{"b831381d-6324-4d53-ad4f-8cda48b30811", "www.example.com",
            "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "6ba85179e30d4fc2", "xtls-rprx-vision",
            "chrome", "tcp", "unused-svc", "unused-auth", "unused.host", "/unused"});
  n["vless_grpc"] = vless_node(
      "2001:db8::10", 8443,
      Vless{"0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b", "grpc.example.com",
            "Fq3n0bWcHbpFBf3yU0S6qWcyW3Eo9cqHZBqQ7VnWzWk", "01", "", "firefox", "grpc", "grpc-svc",
            "", "", ""});
  n["vless_xhttp"] = vless_node(
      "edge.example.org", 2053,
      Vless{"", "xh.example.org", "Kx1zWlq1y8u8YQ2K1cGZ0eIUuM8rSgOeXk5fVbLz9Aw", "abcd", "", "",
            "xhttp", "", "", "cdn.example.com", "/xh?ed=2048"});
  // A password that would break a document built by formatting text.
  n["trojan"] = ServerNode{"t1", "198.51.100.7", 443, "Trojan \"1\"",
                           Trojan{"p@ss\", \"x\":\"y\\ пароль", "trojan.example.net"}, "trojan://"};
  n["hy2"] = ServerNode{"h1", "192.0.2.44", 0, "Hy2",
                        Hysteria2{"hy2-secret", "hy.example.net", true, "obfs-pw"}, "hy2://"};
  n["hy2_plain"] = ServerNode{"h2", "hy2.example.net", 36712, "Hy2 plain",
                              Hysteria2{"secret2", "", false, ""}, "hy2://"};
  return n;
}

// The order of the several-node documents.
inline const std::vector<std::string> GOLDEN_ORDER = {"vless_tcp", "vless_grpc", "vless_xhttp",
                                                      "trojan",    "hy2",        "hy2_plain"};

inline BypassOptions golden_bypass(bool only_listed) {
  return BypassOptions{
      {"C:\\Apps\\Game.exe", "game.exe", "XRAY.EXE", "C:\\dir\\", "/usr/bin/Telegram",
       " Яндекс.EXE "},
      {"Site.example", "site.example", "bad site.example",
       "https://user:pw@News.Example.COM:8443/a?b", "nodot"},
      only_listed};
}

inline const std::vector<std::string> GOLDEN_ADDRESSES = {
    "203.0.113.9", "host.example", "203.0.113.9", "FE80:0:0:0:0:0:0:1",
    "10.0.0.1",    "9.9.9.9",      "::FFFF:1.2.3.4", "[::1]"};

inline std::string read_golden(const std::string& name) {
  return platform::testing::read_file(std::string(MIRVEL_SOURCE_DIR) + "/core/tests/golden/" + name);
}

}  // namespace mirvel::testing
