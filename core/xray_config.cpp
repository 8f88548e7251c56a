/*
 * Turns server nodes and a local inbound mode into the text of an Xray configuration.
 * build_xray_config drops unusable nodes, builds one outbound for each of the others, and adds the
 * local inbounds and the routing rules. A single usable node is simply the first outbound, while
 * two or more are put behind a balancer that needs probing and its own rule. Objects keep their
 * keys sorted, so the order of assignments does not affect the text, but the order inside the
 * outbound and rule arrays carries meaning.
 */
#include "core/xray_config.h"

#include "core/config_text.h"

namespace mirvel {

using Json = nlohmann::json;

// Bare host names, since domain_patterns adds the matcher prefix. Keep the array size equal to the
// number of entries: a larger size would fill up with empty names, each becoming a bare "domain:"
// pattern.
const std::array<std::string_view, 50> AD_BLOCK_DOMAINS = {
    "doubleclick.net",        "googlesyndication.com",  "googleadservices.com",
    "google-analytics.com",   "googletagmanager.com",   "googletagservices.com",
    "adservice.google.com",   "app-measurement.com",    "scorecardresearch.com",
    "quantserve.com",         "adnxs.com",              "adsrvr.org",
    "criteo.com",             "criteo.net",             "taboola.com",
    "outbrain.com",           "pubmatic.com",           "rubiconproject.com",
    "openx.net",              "casalemedia.com",        "advertising.com",
    "moatads.com",            "amazon-adsystem.com",    "ads.yahoo.com",
    "analytics.yahoo.com",    "adform.net",             "smartadserver.com",
    "bidswitch.net",          "mathtag.com",            "serving-sys.com",
    "zedo.com",               "adcolony.com",           "applovin.com",
    "unityads.unity3d.com",   "appsflyer.com",          "adjust.com",
    "mixpanel.com",           "hotjar.com",             "inmobi.com",
    "chartboost.com",         "flurry.com",             "mc.yandex.ru",
    "an.yandex.ru",           "yandexadexchange.net",   "adfox.ru",
    "top-fwz1.mail.ru",       "ad.mail.ru",             "ads.tiktok.com",
    "analytics.tiktok.com",   "ads-twitter.com",
};

// Checks only what is listed here, by exact and case-sensitive comparison: "TCP" fails. Address,
// port, uuid and sni are not looked at and reach the outbound as given.
bool is_usable_node(const ServerNode& node) {
  if (const auto* v = std::get_if<Vless>(&node.protocol)) {
    return !v->public_key.empty() && !v->short_id.empty() &&
           (v->network == "tcp" || v->network == "grpc" || v->network == "xhttp");
  }
  if (const auto* t = std::get_if<Trojan>(&node.protocol)) return !t->password.empty();
  // The last remaining alternative is taken for granted; std::get throws if the node holds another
  // type.
  return !std::get<Hysteria2>(node.protocol).password.empty();
}

// Shared by the VLESS and Trojan outbounds. Hysteria2 runs over QUIC and sets its keep-alive in
// quicParams instead.
Json build_sockopt() {
  Json o = Json::object();
  o["tcpKeepAliveIdle"] = 60u;
  o["tcpKeepAliveInterval"] = 15u;
  return o;
}

namespace {

Json vless_outbound(const ServerNode& node, const Vless& v) {
  Json user = Json::object();
  user["encryption"] = "none";
  // Left out when empty, so the document carries no blank flow.
  if (!v.flow.empty()) user["flow"] = v.flow;
  user["id"] = v.uuid;

  Json server = Json::object();
  server["address"] = node.address;
  server["port"] = node.port;
  server["users"] = Json::array({user});

  Json reality = Json::object();
  reality["fingerprint"] = v.fingerprint;
  reality["publicKey"] = v.public_key;
  reality["serverName"] = v.sni;
  reality["shortId"] = v.short_id;

  Json stream = Json::object();
  stream["network"] = v.network;
  stream["realitySettings"] = std::move(reality);
  stream["security"] = "reality";
  stream["sockopt"] = build_sockopt();
  // Plain tcp gets neither block; is_usable_node has already limited the network to these three
  // values.
  if (v.network == "grpc") {
    Json grpc = Json::object();
    grpc["authority"] = v.authority;
    grpc["serviceName"] = v.service_name;
    stream["grpcSettings"] = std::move(grpc);
  } else if (v.network == "xhttp") {
    Json xhttp = Json::object();
    xhttp["host"] = v.host;
    xhttp["path"] = v.path;
    stream["xhttpSettings"] = std::move(xhttp);
  }

  Json out = Json::object();
  out["protocol"] = "vless";
  out["settings"]["vnext"] = Json::array({std::move(server)});
  out["streamSettings"] = std::move(stream);
  return out;
}

Json trojan_outbound(const ServerNode& node, const Trojan& t) {
  Json server = Json::object();
  server["address"] = node.address;
  server["password"] = t.password;
  server["port"] = node.port;

  Json stream = Json::object();
  stream["network"] = "tcp";
  stream["security"] = "tls";
  stream["sockopt"] = build_sockopt();
  stream["tlsSettings"]["serverName"] = t.sni;

  Json out = Json::object();
  out["protocol"] = "trojan";
  out["settings"]["servers"] = Json::array({std::move(server)});
  out["streamSettings"] = std::move(stream);
  return out;
}

// Unlike the other two, address and port sit directly in the settings, and the password goes into
// the stream settings as `auth`.
Json hysteria2_outbound(const ServerNode& node, const Hysteria2& h) {
  Json settings = Json::object();
  settings["address"] = node.address;
  settings["port"] = node.port;
  settings["version"] = 2u;

  Json finalmask = Json::object();
  finalmask["quicParams"]["keepAlivePeriod"] = 10u;
  finalmask["quicParams"]["maxIdleTimeout"] = 30u;
  if (!h.obfs_password.empty()) {
    Json salamander = Json::object();
    salamander["settings"]["password"] = h.obfs_password;
    salamander["type"] = "salamander";
    finalmask["udp"] = Json::array({std::move(salamander)});
  }

  Json tls = Json::object();
  // Written only when set, so certificate checking stays at Xray's default for other nodes.
  if (h.insecure) tls["allowInsecure"] = true;
  tls["alpn"] = Json::array({"h3"});
  tls["serverName"] = h.sni;

  Json stream = Json::object();
  stream["finalmask"] = std::move(finalmask);
  stream["hysteriaSettings"]["auth"] = h.password;
  stream["hysteriaSettings"]["version"] = 2u;
  stream["network"] = "hysteria";
  stream["security"] = "tls";
  stream["tlsSettings"] = std::move(tls);

  Json out = Json::object();
  out["protocol"] = "hysteria";
  out["settings"] = std::move(settings);
  out["streamSettings"] = std::move(stream);
  return out;
}

// Reads the host name out of HTTP and TLS traffic, which lets the domain rules match connections
// that were opened by IP address.
Json sniffing() {
  Json s = Json::object();
  s["destOverride"] = Json::array({"http", "tls"});
  s["enabled"] = true;
  return s;
}

// `key` names the field to match on, such as "domain" or "ip", and `values` is the list it is
// matched against.
Json rule_to(std::string_view outbound, std::string_view key, Json values) {
  Json rule = Json::object();
  rule[std::string(key)] = std::move(values);
  rule["outboundTag"] = outbound;
  rule["type"] = "field";
  return rule;
}

Json text_array(std::span<const std::string_view> texts) {
  Json a = Json::array();
  for (auto t : texts) a.push_back(t);
  return a;
}

}  // namespace

std::optional<Json> build_xray_outbound(const ServerNode& node, std::string_view tag) {
  if (!is_usable_node(node)) return std::nullopt;
  Json out = std::visit(
      [&](const auto& p) -> Json {
        using P = std::decay_t<decltype(p)>;
        // Each protocol type needs its own branch here, as nothing after the last one returns a
        // value.
        if constexpr (std::is_same_v<P, Vless>) return vless_outbound(node, p);
        if constexpr (std::is_same_v<P, Trojan>) return trojan_outbound(node, p);
        if constexpr (std::is_same_v<P, Hysteria2>) return hysteria2_outbound(node, p);
      },
      node.protocol);
  // Set here for all protocols, so the three builders need not know about tags.
  out["tag"] = tag;
  return out;
}

Json build_socks_inbound(uint16_t port) {
  Json in = Json::object();
  // Loopback only: the inbound asks for no credentials, so listening on another address would open
  // it to the network.
  in["listen"] = "127.0.0.1";
  in["port"] = port;
  in["protocol"] = "socks";
  in["settings"]["auth"] = "noauth";
  in["settings"]["udp"] = true;
  in["sniffing"] = sniffing();
  in["tag"] = "socks-in";
  return in;
}

// "criteo.com" becomes "domain:criteo.com", which Xray matches against the host itself and its
// subdomains.
std::vector<std::string> domain_patterns(std::span<const std::string_view> hosts) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (auto h : hosts) out.push_back("domain:" + std::string(h));
  return out;
}

std::optional<std::string> build_xray_config(std::span<const ServerNode> nodes,
                                             const InboundMode& mode) {
  // Points into the caller's nodes, which must therefore stay in place until the outbounds are
  // built.
  std::vector<const ServerNode*> usable;
  for (const auto& node : nodes) {
    if (is_usable_node(node)) usable.push_back(&node);
  }
  if (usable.empty()) return std::nullopt;
  const bool balanced = usable.size() >= 2;

  Json outbounds = Json::array();
  for (size_t i = 0; i < usable.size(); ++i) {
    // The number counts usable nodes, not places in the input: with usable nodes at places 1 and 3
    // the tags are p0 and p1.
    const std::string tag = balanced ? "p" + std::to_string(i) : "proxy";
    // Dereferenced without a check because the filter above applies the same is_usable_node test
    // as build_xray_outbound.
    outbounds.push_back(*build_xray_outbound(*usable[i], tag));
  }
  Json direct = Json::object();
  direct["protocol"] = "freedom";
  direct["tag"] = "direct";
  // Has to come after the nodes. Xray sends traffic that matches no rule to the first outbound,
  // and that is the only way a single "proxy" node gets any.
  outbounds.push_back(std::move(direct));
  Json block = Json::object();
  block["protocol"] = "blackhole";
  block["tag"] = "block";
  outbounds.push_back(std::move(block));

  // Throws std::bad_variant_access when the mode holds anything but a LocalProxy.
  const auto& local = std::get<LocalProxy>(mode);
  Json inbounds = Json::array({build_socks_inbound(local.port)});
  if (local.http) {
    Json http = Json::object();
    http["listen"] = "127.0.0.1";
    // Widened before adding, so port 65535 gives 65536 and not 0.
    http["port"] = uint32_t(local.port) + 1;
    http["protocol"] = "http";
    http["sniffing"] = sniffing();
    http["tag"] = "http-in";
    inbounds.push_back(std::move(http));
  }

  Json rules = Json::array();
  // The first matching rule wins, so a host covered by both domain lists is blocked, not sent
  // direct.
  rules.push_back(rule_to("block", "domain", domain_patterns(AD_BLOCK_DOMAINS)));
  rules.push_back(rule_to("direct", "domain", domain_patterns(DIRECT_DOMAIN_SUFFIXES)));
  rules.push_back(rule_to("direct", "ip", text_array(PRIVATE_RANGES)));

  Json routing = Json::object();
  // Xray resolves a domain that no rule matched and goes through the rules again with its
  // addresses, which lets the private-range rule apply to names as well.
  routing["domainStrategy"] = "IPIfNonMatch";

  Json doc = Json::object();
  if (balanced) {
    Json to_balancer = Json::object();
    // Must equal the balancer's own tag below; no outbound is called "proxy" in this case.
    to_balancer["balancerTag"] = "proxy";
    to_balancer["network"] = "tcp,udp";
    to_balancer["type"] = "field";
    // Matches all TCP and UDP traffic, so it has to stay last: a rule placed after it would never
    // be reached.
    rules.push_back(std::move(to_balancer));

    Json strategy = Json::object();
    strategy["settings"]["expected"] = 1u;
    strategy["settings"]["maxRTT"] = "8s";
    strategy["settings"]["tolerance"] = 0.1;
    strategy["type"] = "leastLoad";
    Json balancer = Json::object();
    // A tag prefix, which picks p0, p1 and so on but neither "direct" nor "block". Another
    // outbound whose tag starts with "p" would join the balancer.
    balancer["selector"] = Json::array({"p"});
    balancer["strategy"] = std::move(strategy);
    balancer["tag"] = "proxy";
    routing["balancers"] = Json::array({std::move(balancer)});

    Json ping = Json::object();
    ping["destination"] = OBSERVATORY_PROBE_URL;
    ping["interval"] = "30s";
    ping["sampling"] = 4u;
    ping["timeout"] = "8s";
    doc["burstObservatory"]["pingConfig"] = std::move(ping);
    // Same prefix as the selector, because leastLoad chooses by the results of these probes and
    // needs them for each node it can pick.
    doc["burstObservatory"]["subjectSelector"] = Json::array({"p"});

    doc["policy"]["system"]["statsOutboundDownlink"] = true;
    doc["policy"]["system"]["statsOutboundUplink"] = true;
    // The empty object is what switches Xray's statistics on; the two policy flags above count
    // nothing without it.
    doc["stats"] = Json::object();
  }
  // Moved in only now, since the balanced branch may still have added its catch-all rule.
  routing["rules"] = std::move(rules);

  doc["dns"]["servers"] = text_array(XRAY_DNS_SERVERS);
  doc["inbounds"] = std::move(inbounds);
  doc["log"]["loglevel"] = "warning";
  doc["outbounds"] = std::move(outbounds);
  doc["routing"] = std::move(routing);
  return config_text(doc);
}

}  // namespace mirvel
