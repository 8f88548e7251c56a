/*
 * Builds the tunnel-mode document as one JSON tree and returns it as text. build_singbox_config
 * first settles which programs go direct, then appends the routing rules, and last puts the
 * adapter, the outbounds and the DNS server around them. The order of the rules carries meaning,
 * because sing-box takes the first one that picks an outbound. The parts refer to each other by
 * tag, so "proxy", "direct" and "dns-proxy" must be spelled alike wherever they occur.
 */
#include "core/singbox_config.h"

#include <algorithm>
#include <unordered_set>

#include "core/bypass_entries.h"
#include "core/config_text.h"
#include "core/ip_address_text.h"

namespace mirvel {

using Json = nlohmann::json;

namespace {

// Moves the texts in; assigning a vector of strings to a json value would copy each.
Json text_array(std::vector<std::string> texts) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(texts.size());
  for (auto& t : texts) a.push_back(std::move(t));
  return a;
}

}  // namespace

std::vector<std::string> core_process_names() {
  return {CORE_PROCESS_NAMES.begin(), CORE_PROCESS_NAMES.end()};
}

std::vector<std::string> suffix_patterns(std::span<const std::string> hosts) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) out.push_back("." + h);
  return out;
}

std::optional<Json> build_site_rule(std::span<const std::string> entries,
                                    std::string_view outbound) {
  std::vector<std::string> hosts = site_hosts(entries);
  if (hosts.empty()) return std::nullopt;
  Json rule = Json::object();
  // The patterns are built before the next line moves the hosts away. Both lists are needed: for
  // "example.com" the pattern ".example.com" covers the subdomains, and "domain" covers the bare
  // name.
  rule["domain_suffix"] = text_array(suffix_patterns(hosts));
  rule["domain"] = text_array(std::move(hosts));
  rule["outbound"] = outbound;
  return rule;
}

std::vector<std::string> node_address_cidrs(std::span<const std::string> addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    if (const auto v4 = parse_ipv4_literal(a)) {
      // Writing the parsed address gives two spellings of one address the same text, so
      // build_singbox_config can drop the duplicate.
      out.push_back(ipv4_text(*v4) + "/32");
    } else if (const auto v6 = parse_ipv6_literal(a)) {
      out.push_back(ipv6_text(*v6) + "/128");
    }
  }
  return out;
}

namespace {

Json domain_resolver() {
  Json r = Json::object();
  // Must equal the tag of the DNS server in build_singbox_config; both outbounds resolve names
  // through it.
  r["server"] = "dns-proxy";
  r["strategy"] = "prefer_ipv4";
  return r;
}

Json process_rule(std::string_view outbound, std::vector<std::string> names) {
  Json rule = Json::object();
  rule["outbound"] = outbound;
  rule["process_name"] = text_array(std::move(names));
  return rule;
}

}  // namespace

std::string build_singbox_config(uint16_t socks_port, const BypassOptions& options,
                                 std::span<const std::string> node_addresses) {
  std::vector<std::string> direct_programs = core_process_names();
  // In only-listed mode the entries name what uses the tunnel, so they are left out here and go
  // into a "proxy" rule below.
  if (!options.only_listed) {
    // Views into direct_programs, which never reallocates: room is reserved for every entry.
    direct_programs.reserve(direct_programs.size() + options.bypass_apps.size());
    std::unordered_set<std::string_view> present(direct_programs.begin(), direct_programs.end());
    for (const auto& entry : options.bypass_apps) {
      std::string name = normalize_app_name(entry);
      if (name.empty() || present.contains(name)) continue;
      direct_programs.push_back(std::move(name));
      // The view must point at the stored string: name has been moved from and ends with this
      // pass.
      present.insert(direct_programs.back());
    }
  }

  Json rules = Json::array();
  // Comes first so that the cores' own connections leave directly, even if a core is also listed;
  // xray's traffic would otherwise loop back into the tunnel.
  rules.push_back(process_rule("direct", std::move(direct_programs)));
  Json sniff = Json::object();
  sniff["action"] = "sniff";
  // Sniffing has to precede the rules that depend on it: the next one matches the detected
  // protocol, and the site rule needs a host name.
  rules.push_back(std::move(sniff));
  Json hijack = Json::object();
  hijack["action"] = "hijack-dns";
  hijack["protocol"] = "dns";
  rules.push_back(std::move(hijack));
  if (options.only_listed) {
    std::vector<std::string> listed = listed_app_names(options.bypass_apps);
    // With no usable program the rule is left out rather than written with an empty list.
    if (!listed.empty()) rules.push_back(process_rule("proxy", std::move(listed)));
    if (auto site_rule = build_site_rule(options.sites, "proxy")) {
      rules.push_back(std::move(*site_rule));
    }
  } else if (auto site_rule = build_site_rule(options.sites, "direct")) {
    rules.push_back(std::move(*site_rule));
  }
  Json private_rule = Json::object();
  private_rule["ip_is_private"] = true;
  private_rule["outbound"] = "direct";
  // Stands after the lists, so in only-listed mode a listed program goes through the proxy even to
  // a private address.
  rules.push_back(std::move(private_rule));

  std::vector<std::string> excluded = node_address_cidrs(node_addresses);
  // Sorting first puts equal prefixes side by side for unique, and makes the text independent of
  // the order of the nodes.
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());

  Json tun = Json::object();
  tun["address"] = Json::array({"172.19.0.1/30"});
  tun["auto_route"] = true;
  tun["interface_name"] = "Mirvel-tun";
  tun["mtu"] = 1500u;
  tun["route_exclude_address"] = Json::array();
  for (auto& cidr : excluded) tun["route_exclude_address"].push_back(std::move(cidr));
  tun["sniff"] = true;
  tun["sniff_override_destination"] = true;
  tun["stack"] = "mixed";
  tun["strict_route"] = true;
  tun["tag"] = "tun-in";
  tun["type"] = "tun";

  Json socks = Json::object();
  socks["domain_resolver"] = domain_resolver();
  socks["server"] = "127.0.0.1";
  socks["server_port"] = socks_port;
  socks["tag"] = "proxy";
  socks["type"] = "socks";
  socks["udp_fragment"] = true;

  Json direct = Json::object();
  direct["domain_resolver"] = domain_resolver();
  direct["tag"] = "direct";
  direct["type"] = "direct";

  Json dns_server = Json::object();
  dns_server["address"] = TUNNEL_DOH_URL;
  dns_server["detour"] = "proxy";
  dns_server["tag"] = "dns-proxy";

  Json doc = Json::object();
  doc["dns"]["servers"] = Json::array({std::move(dns_server)});
  doc["inbounds"] = Json::array({std::move(tun)});
  doc["log"]["level"] = "info";
  doc["log"]["timestamp"] = true;
  doc["outbounds"] = Json::array({std::move(socks), std::move(direct)});
  doc["route"]["auto_detect_interface"] = true;
  // Takes whatever no rule matched, so it is the opposite of the outbound the lists are given.
  doc["route"]["final"] = options.only_listed ? "direct" : "proxy";
  doc["route"]["rules"] = std::move(rules);
  return config_text(doc);
}

}  // namespace mirvel
