/*
 * Checks the generated Xray documents and the JSON writer behind them, from whole output down to
 * single rules. Golden files pin the complete text for both inbound modes, so a change in key
 * order or indentation fails there too. The later cases parse the text again and look at one rule
 * each: which nodes count as usable, how outbounds are tagged, the HTTP port and the host table.
 * The last test drives config_text directly, without any node.
 */
#include "core/xray_config.h"

#include <gtest/gtest.h>

#include <set>

#include "core/tests/config_fixtures.h"
#include "core/config_text.h"

namespace mirvel {
namespace {

using json = nlohmann::json;
using testing::golden_nodes;
using testing::read_golden;

// The flag decides whether an HTTP inbound is written beside the SOCKS one, so the two modes cover
// documents with two inbounds and with one.
const LocalProxy PROXY_ONLY{10808, true};
const LocalProxy TUNNEL{10820, false};

ServerNode usable_trojan(std::string remark) {
  return ServerNode{"id", "198.51.100.1", 443, std::move(remark), Trojan{"pw", "sni"}, ""};
}

// The empty password alone makes this node unusable; its address and port are as complete as those
// of usable_trojan.
ServerNode unusable_trojan() { return ServerNode{"id", "198.51.100.2", 443, "bad", Trojan{}, ""}; }

// A missing document is recorded as a failure but does not stop the test. The null value returned
// then has size 0, so the size assertions that callers make first end the test before any element
// is read.
json parsed(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  return text ? json::parse(*text) : json();
}

TEST(XrayConfigTest, GoldenDocuments) {
  const auto nodes = golden_nodes();
  const std::pair<std::string, LocalProxy> modes[] = {{"proxy", PROXY_ONLY}, {"tunnel", TUNNEL}};
  for (const auto& [mode_name, mode] : modes) {
    for (const auto& [name, node] : nodes) {
      const std::string file = "xray_" + name + "_" + mode_name + ".json";
      const auto text = build_xray_config(std::vector{node}, mode);
      // Must be an assertion and not an expectation, because the next line dereferences the text.
      ASSERT_TRUE(text) << file;
      EXPECT_EQ(*text, read_golden(file)) << file;
    }
    std::vector<ServerNode> several;
    // The order matters here: a node's place in the list sets its number in the tag, and so the
    // text that is compared.
    for (const auto& name : testing::GOLDEN_ORDER) several.push_back(nodes.at(name));
    const std::string file = "xray_several_" + mode_name + ".json";
    EXPECT_EQ(build_xray_config(several, mode).value_or(""), read_golden(file)) << file;
  }
}

TEST(XrayConfigTest, UsabilityRule) {
  // Varies just the three fields the VLESS rule reads. Everything else stays empty or 0, which
  // shows that those fields have no say.
  auto vless = [](std::string network, std::string public_key, std::string short_id) {
    return ServerNode{"", "", 0, "", Vless{"", "", public_key, short_id, "", "", network, "", "",
                                           "", ""}, ""};
  };
  const std::pair<ServerNode, bool> cases[] = {
      {vless("tcp", "pk", "sid"), true},  // empty uuid, sni, address and port 0 pass
      {vless("grpc", "pk", "sid"), true},
      {vless("xhttp", "pk", "sid"), true},
      {vless("TCP", "pk", "sid"), false},
      {vless("tcp ", "pk", "sid"), false},
      {vless("ws", "pk", "sid"), false},
      {vless("", "pk", "sid"), false},
      {vless("tcp", "", "sid"), false},
      {vless("tcp", "pk", ""), false},
      {ServerNode{"", "", 0, "", Trojan{"pw", ""}, ""}, true},
      {ServerNode{"", "", 0, "", Trojan{"", "sni"}, ""}, false},
      {ServerNode{"", "", 0, "", Hysteria2{"pw", "", false, ""}, ""}, true},
      {ServerNode{"", "", 0, "", Hysteria2{"", "sni", true, "obfs"}, ""}, false},
  };
  for (const auto& [node, usable] : cases) {
    SCOPED_TRACE(json(node.remark).dump() + " case " + std::to_string(&node - &cases[0].first));
    EXPECT_EQ(is_usable_node(node), usable);
    // The rule has to hold at all three entry points. A node accepted by one and refused by
    // another would either vanish from the document or be built from incomplete fields.
    EXPECT_EQ(build_xray_outbound(node, "_probe").has_value(), usable);
    EXPECT_EQ(build_xray_config(std::vector{node}, TUNNEL).has_value(), usable);
  }
}

TEST(XrayConfigTest, TagsCountUsableNodesOnly) {
  // One usable node among unusable ones: a single "proxy", no balancer.
  auto one = parsed(build_xray_config(
      std::vector{unusable_trojan(), usable_trojan("a"), unusable_trojan()}, TUNNEL));
  // One node outbound plus "direct" and "block" makes 3.
  ASSERT_EQ(one["outbounds"].size(), 3u);
  EXPECT_EQ(one["outbounds"][0]["tag"], "proxy");
  EXPECT_EQ(one["outbounds"][1]["tag"], "direct");
  EXPECT_EQ(one["outbounds"][2]["tag"], "block");
  EXPECT_EQ(one["routing"]["rules"].size(), 3u);
  // These sections serve the balancer, so a document with a single usable node must leave them out
  // altogether.
  for (const char* key : {"burstObservatory", "policy", "stats"}) EXPECT_FALSE(one.contains(key));
  EXPECT_FALSE(one["routing"].contains("balancers"));

  auto two = parsed(build_xray_config(
      std::vector{unusable_trojan(), usable_trojan("a"), usable_trojan("b")}, TUNNEL));
  ASSERT_EQ(two["outbounds"].size(), 4u);
  // The unusable node stands first in the list, yet numbering starts at p0: it uses up no number.
  EXPECT_EQ(two["outbounds"][0]["tag"], "p0");
  EXPECT_EQ(two["outbounds"][1]["tag"], "p1");
  // Index 3 follows the three fixed rules, so this also pins the catch-all as the last rule.
  EXPECT_EQ(two["routing"]["rules"][3],
            json::parse(R"({"balancerTag":"proxy","network":"tcp,udp","type":"field"})"));
  EXPECT_EQ(two["stats"], json::object());

  // Twelve equal nodes stay twelve outbounds, since duplicates are not merged: 12 + 2 = 14. They
  // also reach a tag with two digits.
  std::vector<ServerNode> twelve(12, usable_trojan("x"));
  auto many = parsed(build_xray_config(twelve, TUNNEL));
  ASSERT_EQ(many["outbounds"].size(), 14u);
  EXPECT_EQ(many["outbounds"][11]["tag"], "p11");

  EXPECT_FALSE(build_xray_config(std::vector{unusable_trojan()}, TUNNEL));
  EXPECT_FALSE(build_xray_config({}, PROXY_ONLY));
}

TEST(XrayConfigTest, HttpPortDoesNotWrap) {
  auto doc = parsed(build_xray_config(std::vector{usable_trojan("a")}, LocalProxy{65535, true}));
  // Inbound 0 is SOCKS and inbound 1 is HTTP on the next port. Narrowed to 16 bits, 65535 + 1
  // would read 0.
  EXPECT_EQ(doc["inbounds"][1]["port"], 65536u);
}

TEST(XrayConfigTest, AdBlockTableHoldsBareDistinctHosts) {
  // The set drops repeats, so the sizes agree only when no host is listed twice.
  const std::set<std::string_view> distinct(AD_BLOCK_DOMAINS.begin(), AD_BLOCK_DOMAINS.end());
  EXPECT_EQ(distinct.size(), AD_BLOCK_DOMAINS.size());
  for (auto host : AD_BLOCK_DOMAINS) {
    // domain_patterns adds this prefix itself; an entry that already had it would end up with two.
    EXPECT_FALSE(host.starts_with("domain:")) << host;
    EXPECT_NE(host.find('.'), std::string_view::npos) << host;
    EXPECT_EQ(host.find_first_of(" /:*"), std::string_view::npos) << host;
  }
}

TEST(ConfigTextTest, EscapesOnlyWhatJsonRequires) {
  // Slashes, non-ASCII letters and 0x7F are written as they are, and an invalid byte becomes
  // U+FFFD. The control-character case gives its length of 4 because a plain literal would end at
  // the leading NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", R"("a/b")"},
      {"Привет ✓", R"("Привет ✓")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},  // never throws
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(config_text(json(text)), written);
  json doc = json::object();
  // Keys go in as b, a, c, aa and must come out sorted. Empty containers stay on one line, and the
  // largest 64-bit unsigned value keeps all its digits instead of turning into a floating-point
  // number.
  doc["b"] = json::array();
  doc["a"] = json::object();
  doc["c"] = 0.1;
  doc["aa"] = 18446744073709551615u;
  EXPECT_EQ(config_text(doc), "{\n  \"a\": {},\n  \"aa\": 18446744073709551615,\n  \"b\": [],\n"
                              "  \"c\": 0.1\n}");
}

}  // namespace
}  // namespace mirvel
