#include "core/singbox_config.h"

#include <gtest/gtest.h>

#include "core/tests/config_fixtures.h"
#include "core/bypass_entries.h"

namespace mirvel {
namespace {

using json = nlohmann::json;
using testing::read_golden;

TEST(SingboxConfigTest, GoldenDocuments) {
  EXPECT_EQ(build_singbox_config(10820, BypassOptions{}, {}), read_golden("singbox_plain.json"));
  EXPECT_EQ(build_singbox_config(10820, testing::golden_bypass(false), testing::GOLDEN_ADDRESSES),
            read_golden("singbox_bypass.json"));
  EXPECT_EQ(build_singbox_config(10820, testing::golden_bypass(true), testing::GOLDEN_ADDRESSES),
            read_golden("singbox_only_listed.json"));
}

TEST(SingboxConfigTest, OnlyListedWithNothingListedSendsNothingToProxy) {
  const BypassOptions options{{"C:\\dir\\"}, {"nodot", "bad site.example"}, true};
  const json doc = json::parse(build_singbox_config(10820, options, std::vector<std::string>{"host.example"}));
  EXPECT_EQ(doc["route"]["final"], "direct");
  const json& rules = doc["route"]["rules"];
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0]["process_name"], json(core_process_names()));
  for (const auto& rule : rules) EXPECT_NE(rule.value("outbound", ""), "proxy") << rule;
  EXPECT_EQ(doc["inbounds"][0]["route_exclude_address"], json::array());
}

TEST(SingboxConfigTest, ExcludedAddressesAreSortedParsedAndUnique) {
  const std::vector<std::string> addresses = {
      "203.0.113.9", "host.example", "203.0.113.9", "FE80:0:0:0:0:0:0:1", "10.0.0.1",
      "fe80::1",     " 10.0.0.1",    "010.0.0.1",   "1.2.3.4.5",          "::"};
  const json doc = json::parse(build_singbox_config(10820, {}, addresses));
  EXPECT_EQ(doc["inbounds"][0]["route_exclude_address"],
            json({"10.0.0.1/32", "203.0.113.9/32", "::/128", "fe80::1/128"}));
}

TEST(BypassEntriesTest, AppNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Program Files\\Game\\Game.EXE", "game.exe"},
      {"  Telegram.exe\t", "telegram.exe"},
      {"/opt/app/bin/Firefox", "firefox"},
      {"dir/sub\\Mixed/Seps.Exe", "seps.exe"},
      {"C:\\dir\\", ""},
      {"C:\\dir\\ \u00A0", ""},
      {"ЯНДЕКС.EXE", "яндекс.exe"},
      {" \\ name.exe", "name.exe"},  // trimmed after the cut
      {"", ""},
  };
  for (const auto& [entry, name] : cases) EXPECT_EQ(normalize_app_name(entry), name) << entry;
  const std::vector<std::string> entries = {"A.exe", "", "a.exe", "x/"};
  EXPECT_EQ(listed_app_names(entries), (std::vector<std::string>{"a.exe", "a.exe"}));
}

TEST(BypassEntriesTest, Sites) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pass@Mixed.Example.COM:8443/path/x?q=1", "mixed.example.com"},
      {"user:pass@host.example", "host.example"},
      {".Site.example.", "site.example"},
      {"..a.b..", "a.b"},
      {"localhost", ""},
      {"bad site.example", ""},
      {"tab\tsite.example", "tab\tsite.example"},  // only U+0020 disqualifies
      {"nbsp\u00A0site.example", "nbsp\u00A0site.example"},
      {"  \u3000Example.org\u00A0", "example.org"},
      {"1.2.3.4:80", "1.2.3.4"},
      {"[::1]:443", ""},
      {"a://b://c.example/d", "c.example"},     // the last "://"
      {"x.example?y/z", "x.example"},           // "/" cut before "?"
      {"q.example/p@evil.example", "q.example"}, // path cut before "@"
      {"u@v@w.example", "w.example"},           // the last "@"
      {"*.wild_card.example", "*.wild_card.example"},
      {"ПРИМЕР.РФ", "пример.рф"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& [entry, host] : cases) EXPECT_EQ(normalize_site(entry), host) << entry;
  const std::vector<std::string> entries = {"A.example", "nodot", "a.example"};
  EXPECT_EQ(site_hosts(entries), (std::vector<std::string>{"a.example", "a.example"}));
  EXPECT_FALSE(build_site_rule(std::vector<std::string>{"nodot"}, "direct"));
}

}  // namespace
}  // namespace mirvel
