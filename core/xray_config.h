#pragma once
// The configuration document of the xray proxy core, and the rule that decides whether a node
// can be used at all. Pure functions, callable from any thread.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/server_node.h"

namespace mirvel {

// Local programs reach xray over a SOCKS inbound on 127.0.0.1:`port`, and, when `http` is set,
// an HTTP inbound on the next port.
struct LocalProxy {
  uint16_t port = 0;
  bool http = false;
};
using InboundMode = std::variant<LocalProxy>;

inline constexpr std::array<std::string_view, 2> XRAY_DNS_SERVERS = {"1.1.1.1", "8.8.8.8"};
inline constexpr std::array<std::string_view, 2> DIRECT_DOMAIN_SUFFIXES = {"ru", "xn--p1ai"};
inline constexpr std::array<std::string_view, 9> PRIVATE_RANGES = {
    "127.0.0.0/8",   "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "100.64.0.0/10", "::1/128",        "fc00::/7",      "fe80::/10"};
inline constexpr std::string_view OBSERVATORY_PROBE_URL = "https://www.gstatic.com/generate_204";
extern const std::array<std::string_view, 50> AD_BLOCK_DOMAINS;

// True when build_xray_outbound yields an outbound for the node: VLESS needs a public key, a
// short id and the network "tcp", "grpc" or "xhttp" (byte-exact); Trojan and Hysteria2 need a
// password. Nothing else is checked.
bool is_usable_node(const ServerNode& node);

// The node's outbound under `tag`; nothing when the node is not usable. Texts are copied as
// they are.
std::optional<nlohmann::json> build_xray_outbound(const ServerNode& node, std::string_view tag);

nlohmann::json build_socks_inbound(uint16_t port);
nlohmann::json build_sockopt();

// "domain:" + each entry, same order.
std::vector<std::string> domain_patterns(std::span<const std::string_view> hosts);

// The whole document as text, with one outbound per usable node ("proxy" for one, p0, p1, ...
// for several, then a least-load balancer and its observatory). Nothing when no node is usable.
// The same input always gives the same text.
std::optional<std::string> build_xray_config(std::span<const ServerNode> nodes,
                                             const InboundMode& mode);

}  // namespace mirvel
