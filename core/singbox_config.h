#pragma once
// The configuration document of sing-box in tunnel mode (tunnel.json): a TUN adapter whose
// traffic goes to xray's local SOCKS inbound, except for the person's bypassed programs and sites
// (or, in only-listed mode, only those), the cores themselves and the servers' own addresses.
// Pure functions, callable from any thread.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

struct BypassOptions {
  std::vector<std::string> bypass_apps;  // program entries: file names or paths
  std::vector<std::string> sites;        // site entries as typed
  bool only_listed = false;              // the lists name what uses the tunnel
};

// Always routed direct: the cores and the service never enter the tunnel. The spelling with
// ".exe" stays on every platform.
inline constexpr std::array<std::string_view, 6> CORE_PROCESS_NAMES = {
    "xray.exe", "sing-box.exe", "mirvel-service.exe", "xray", "sing-box", "mirvel-service"};

inline constexpr std::string_view TUNNEL_DOH_URL = "https://1.1.1.1/dns-query";

std::vector<std::string> core_process_names();

// "." + each host, same order.
std::vector<std::string> suffix_patterns(std::span<const std::string> hosts);

// {"domain": hosts, "domain_suffix": "."+hosts, "outbound": tag} over site_hosts(entries);
// nothing when no entry is a host name.
std::optional<nlohmann::json> build_site_rule(std::span<const std::string> entries,
                                              std::string_view outbound);

// One prefix per address that is an IP literal, in order: "a.b.c.d/32", or the RFC 5952 text
// + "/128". Host names are skipped. The parsed address is written, not the text given.
std::vector<std::string> node_address_cidrs(std::span<const std::string> addresses);

// The whole tunnel.json text. `node_addresses` are the chosen nodes' addresses after
// resolution; their IP literals are kept out of the tunnel. Always yields a document; the same
// input always gives the same text.
std::string build_singbox_config(uint16_t socks_port, const BypassOptions& options,
                                 std::span<const std::string> node_addresses);

}  // namespace mirvel
