#include "core/subscription.h"

#include <gtest/gtest.h>

#include "platform/testing/system_base64.h"

namespace mirvel {
namespace {

std::string wrap(std::string_view text, size_t width, std::string_view line_end) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out.append(line_end);
  }
  return out;
}

const std::string kVlessLink =
    "vless://11111111-2222-3333-4444-555555555555@example.com:443?security=reality&sni=sni.example"
    "&pbk=KEY&sid=ab&fp=chrome&type=grpc&serviceName=svc&flow=xtls-rprx-vision"
    "#%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F%20app_1";
const std::string kTrojanLink = "trojan://pass@[2001:db8::1]:8443#Trojan?x";
const std::string kHysteriaLink = "hysteria2://pw@h2.example:+0443?insecure=1&obfs=salamander&obfs-password=ob#";
const std::string kList = kVlessLink + "\r\n" + kTrojanLink + "\r\n\r\n" + kHysteriaLink + "\n";

std::vector<std::string> raws(const std::vector<ServerNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.raw);
  return out;
}

TEST(SubscriptionTest, ChoosesPlainOrBase64Text) {
  const std::vector<std::string> all = {kVlessLink, kTrojanLink, kHysteriaLink};
  std::string padded = encode_base64(kList);
  ASSERT_EQ(padded.back(), '=');
  std::string unpadded = padded.substr(0, padded.find('='));
  const std::string slashed_link = "trojan://p@h:1#???";
  std::string slashed = encode_base64(slashed_link);
  ASSERT_TRUE(slashed.ends_with("Pz8/"));
  std::string url_safe = slashed.substr(0, slashed.size() - 1) + "_";

  const struct {
    std::string name;
    std::string text;
    std::vector<std::string> raws;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", " \r\n\t\u3000 ", {}},
      {"plain list", kList, all},
      {"plain list, surrounding blanks", "\n\n  " + kList + "\u00A0", all},
      {"padded base64", padded, all},
      {"unpadded base64", unpadded, all},
      {"wrapped at 76 with CR LF", wrap(padded, 76, "\r\n"), all},
      {"wrapped, unpadded, LF", wrap(unpadded, 60, "\n"), all},
      {"standard alphabet with a slash", slashed, {slashed_link}},
      {"URL-safe alphabet is not decoded", url_safe, {}},
      {"base64 of text without a marker", encode_base64("just some text\n"), {}},
      {"base64 of invalid UTF-8 holding a marker", encode_base64("\xFF" + kTrojanLink), {}},
      {"a plain link beside a base64 block", padded + "\n" + kTrojanLink, {kTrojanLink}},
      {"a byte order mark drops the first line", "\xEF\xBB\xBF" + kTrojanLink + "\n" + kTrojanLink, {kTrojanLink}},
      {"a lone CR does not end a line", kTrojanLink + "\r" + kTrojanLink, {kTrojanLink + "\r" + kTrojanLink}},
      {"duplicates stay", kTrojanLink + "\n" + kTrojanLink, {kTrojanLink, kTrojanLink}},
      {"other schemes are dropped", "vmess://abc\nss://x@y:1\n" + kTrojanLink, {kTrojanLink}},
  };
  for (const auto& c : cases) EXPECT_EQ(raws(decode_subscription(c.text)), c.raws) << c.name;
}

ServerNode vless_node(std::string raw, std::string host, uint16_t port, std::string remark, Vless v) {
  return ServerNode{v.uuid, std::move(host), port, std::move(remark), v, std::move(raw)};
}

TEST(SubscriptionTest, ShareLinksGiveExactNodes) {
  const struct {
    std::string line;
    std::optional<ServerNode> node;
  } cases[] = {
      {"  " + kVlessLink + "\t",
       vless_node(kVlessLink, "example.com", 443, "Германия app_1",
                  Vless{"11111111-2222-3333-4444-555555555555", "sni.example", "KEY", "ab",
                        "xtls-rprx-vision", "chrome", "grpc", "svc", "", "", ""})},
      {"vless://u@h:1", vless_node("vless://u@h:1", "h", 1, "h", Vless{"u", "", "", "", "", "", "tcp", "", "", "", ""})},
      {"vless://u@h:1?type=&host=cdn.example&path=%2Fws",
       vless_node("vless://u@h:1?type=&host=cdn.example&path=%2Fws", "h", 1, "h",
                  Vless{"u", "cdn.example", "", "", "", "", "", "", "", "cdn.example", "/ws"})},
      {"vless://u@h:1?sni=&host=cdn.example&authority=a",
       vless_node("vless://u@h:1?sni=&host=cdn.example&authority=a", "h", 1, "h",
                  Vless{"u", "", "", "", "", "", "tcp", "", "a", "cdn.example", ""})},
      {"vless://u%40x@a@b:00080#%20%20",
       vless_node("vless://u%40x@a@b:00080#%20%20", "a@b", 80, "a@b",
                  Vless{"u%40x", "", "", "", "", "", "tcp", "", "", "", ""})},
      {"vless://u@h:2#?x=1&sni=s",
       vless_node("vless://u@h:2#?x=1&sni=s", "h", 2, "?x=1&sni=s",
                  Vless{"u", "", "", "", "", "", "tcp", "", "", "", ""})},
      {"vless://u@:0#a+b%2 %zz ",
       vless_node("vless://u@:0#a+b%2 %zz", "", 0, "a+b%2 %zz",
                  Vless{"u", "", "", "", "", "", "tcp", "", "", "", ""})},
      {kTrojanLink,
       ServerNode{"pass", "[2001:db8::1]", 8443, "Trojan?x", Trojan{"pass", "[2001:db8::1]"}, kTrojanLink}},
      {"trojan://p@h:1?sni=s&sni=t#%20x%20",
       ServerNode{"p", "h", 1, " x ", Trojan{"p", "s"}, "trojan://p@h:1?sni=s&sni=t#%20x%20"}},
      {kHysteriaLink,
       ServerNode{"pw", "h2.example", 443, "h2.example", Hysteria2{"pw", "h2.example", true, "ob"}, kHysteriaLink}},
      {"hysteria2://pw@h:1?insecure=true&obfs=Salamander&obfs-password=ob",
       ServerNode{"pw", "h", 1, "h", Hysteria2{"pw", "h", false, ""},
                  "hysteria2://pw@h:1?insecure=true&obfs=Salamander&obfs-password=ob"}},
      {"hysteria2://pw@h:1?insecure=0&insecure=1&sni=",
       ServerNode{"pw", "h", 1, "h", Hysteria2{"pw", "", false, ""}, "hysteria2://pw@h:1?insecure=0&insecure=1&sni="}},
      // Dropped lines.
      {"VLESS://u@h:1", std::nullopt},
      {" x vless://u@h:1", std::nullopt},
      {"vless://h:1", std::nullopt},
      {"vless://u@h", std::nullopt},
      {"vless://u@h:", std::nullopt},
      {"vless://u@h:+", std::nullopt},
      {"vless://u@h:++1", std::nullopt},
      {"vless://u@h:-1", std::nullopt},
      {"vless://u@h:65536", std::nullopt},
      {"vless://u@h:44a", std::nullopt},
      {"vless://u@h:443/?type=ws", std::nullopt},
      {"vless://u@h:443 ", vless_node("vless://u@h:443", "h", 443, "h", Vless{"u", "", "", "", "", "", "tcp", "", "", "", ""})},
      {"vless://u@h:00000000000000000000000065535",
       vless_node("vless://u@h:00000000000000000000000065535", "h", 65535, "h",
                  Vless{"u", "", "", "", "", "", "tcp", "", "", "", ""})},
      {"vless://u@h:99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_share_link(c.line), c.node) << c.line;
}

TEST(SubscriptionTest, QueryPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_query(""), Pairs{});
  EXPECT_EQ(parse_query("a=1&&b&c=x=y&a=2&=v&Sni=%41+"),
            (Pairs{{"a", "1"}, {"c", "x=y"}, {"a", "2"}, {"", "v"}, {"Sni", "A+"}}));
  EXPECT_EQ(parse_query("k%41=1"), (Pairs{{"k%41", "1"}}));
}

TEST(SubscriptionTest, PercentDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"%20", " "},
      {"a+b", "a+b"},
      {"%2g%", "%2g%"},
      {"a%4", "a%4"},
      {"%C3%a9", "é"},
      {"%00", std::string("\0", 1)},
      {"%FF", "\uFFFD"},
      {"%E2%82", "\uFFFD"},        // one replacement for a cut sequence
      {"%E2%82%41", "\uFFFD" "A"},
      {"%C0%AF", "\uFFFD\uFFFD"},  // overlong: each byte is ill-formed
      {"%%41", "%A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(SubscriptionTest, StrictBase64) {
  using P = Base64Padding;
  const struct {
    std::string in;
    P padding;
    std::optional<std::string> out;
  } cases[] = {
      {"", P::required, ""},
      {"", P::forbidden, ""},
      {"QUJD", P::required, "ABC"},
      {"QUJD", P::forbidden, "ABC"},
      {"QQ==", P::required, "A"},
      {"QUI=", P::required, "AB"},
      {"QQ", P::forbidden, "A"},
      {"QUI", P::forbidden, "AB"},
      {"QQ", P::required, std::nullopt},
      {"QQ==", P::forbidden, std::nullopt},
      {"QQ=", P::required, std::nullopt},
      {"QQ=", P::forbidden, std::nullopt},
      {"QR==", P::required, std::nullopt},  // leftover bits set
      {"QR", P::forbidden, std::nullopt},
      {"QUJ=", P::required, std::nullopt},
      {"Q===", P::required, std::nullopt},
      {"Q", P::forbidden, std::nullopt},
      {"QUJDQ", P::forbidden, std::nullopt},
      {"QQ==QQ==", P::required, std::nullopt},
      {"QUJD====", P::required, std::nullopt},
      {" QUJD", P::forbidden, std::nullopt},
      {"QUJD\n", P::forbidden, std::nullopt},
      {"QU-_", P::forbidden, std::nullopt},
      {"+/+/", P::required, "\xFB\xFF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.in, c.padding), c.out) << c.in;
}

TEST(SubscriptionTest, EncodedBase64MatchesTheSystemsAndReadsBack) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(encode_base64(bytes), platform::testing::system_base64(bytes)) << i;
    EXPECT_EQ(decode_base64(encode_base64(bytes), Base64Padding::required), bytes) << i;
    bytes.push_back(char(i * 37 + 255));
  }
}

TEST(SubscriptionTest, RemarkAndWhiteSpace) {
  EXPECT_EQ(remark_or_host("", "h"), "h");
  EXPECT_EQ(remark_or_host(" \u2003\t", "[::1]"), "[::1]");
  EXPECT_EQ(remark_or_host(" a ", "h"), " a ");
  EXPECT_EQ(remark_or_host("\u200B", "h"), "\u200B");
  EXPECT_EQ(strip_whitespace(" a\r\nb\u3000c\u00A0\xFF d\u0085"), "abc\xFF" "d");
}

}  // namespace
}  // namespace mirvel
