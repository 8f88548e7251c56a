#include "shell/page_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace mirvel::shell {
namespace {

using njson = nlohmann::json;

// Tokens "t1", "t2", … in the order they are made.
struct Counting {
  int made = 0;
  std::string operator()() { return "t" + std::to_string(++made); }
};

njson carrying(const std::string& token) {
  return {{"cmd", "app_version"}, {"args", njson::object()}, {"token", token}};
}

// The tokens' check of a message as the backends read it: by the strict reader.
bool answers(const BridgeTokens& tokens, const njson& message) {
  auto read = json::parse(message.dump());
  return read && tokens.answers(read.value().root());
}

TEST(BridgeTokens, OnlyTheCommittedDocumentsTokenIsAnsweredAndEachLoadGetsItsOwn) {
  BridgeTokens tokens{Counting{}};
  // Before the first document nothing is answered; the first load's script holds t1.
  EXPECT_EQ(tokens.next_load(), "t1");
  EXPECT_FALSE(answers(tokens, carrying("t1")));

  EXPECT_EQ(tokens.committed(), "t2");
  EXPECT_TRUE(answers(tokens, carrying("t1")));
  EXPECT_FALSE(answers(tokens, carrying("t2")));  // the next load's, not yet a document's

  // A reload: its document replaces the first one, whose token opens nothing any more.
  EXPECT_EQ(tokens.committed(), "t3");
  EXPECT_TRUE(answers(tokens, carrying("t2")));
  EXPECT_FALSE(answers(tokens, carrying("t1")));

  // The page's process ends: nothing is answered, and the reload gets a token nobody saw.
  EXPECT_EQ(tokens.page_gone(), "t4");
  EXPECT_FALSE(answers(tokens, carrying("t2")));
  EXPECT_FALSE(answers(tokens, carrying("t3")));
  EXPECT_EQ(tokens.committed(), "t5");
  EXPECT_TRUE(answers(tokens, carrying("t4")));
}

// Where the script is replaced while a load runs, the load keeps the token it started with.
TEST(BridgeTokens, ALoadThatStartedBeforeTheNewScriptKeepsTheTokenItStartedWith) {
  BridgeTokens tokens{Counting{}};
  ASSERT_EQ(tokens.committed(), "t2");
  const std::string started_with = tokens.current();  // the new script is not in place yet
  EXPECT_EQ(tokens.committed(started_with), "t2");     // the one being put in place stays next
  EXPECT_TRUE(answers(tokens, carrying("t1")));
  EXPECT_EQ(tokens.committed("t2"), "t3");
  EXPECT_TRUE(answers(tokens, carrying("t2")));
}

TEST(BridgeTokens, AMessageIsAnsweredOnlyWithTheTokenAsAText) {
  BridgeTokens tokens{Counting{}};
  tokens.committed();
  const njson refused[] = {
      njson(nullptr), njson("t1"), njson::array({"t1"}), njson::object(), njson{{"cmd", "app_version"}},
      njson{{"token", nullptr}}, njson{{"token", 1}}, njson{{"token", njson::array({"t1"})}}, njson{{"token", ""}},
      njson{{"token", "t1 "}}, njson{{"token", "T1"}}, njson{{"Token", "t1"}},
  };
  for (const njson& m : refused) EXPECT_FALSE(answers(tokens, m)) << m.dump();
  EXPECT_TRUE(answers(tokens, njson{{"token", "t1"}}));
}

TEST(BridgeScript, HoldsTheTokenOnItsOwnLineAndTheOriginItRunsIn) {
  const std::regex token_line("\n  const token = '([^']*)';\n");
  for (BridgeTransport t : {BridgeTransport::WebKitMessageHandler, BridgeTransport::WebView2Messages}) {
    std::string script = bridge_internals_script(t, "http://mirvel.localhost", "0123abcd");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(script, m, token_line)) << script;
    EXPECT_EQ(m[1], "0123abcd");
    EXPECT_NE(script.find("location.origin !== 'http://mirvel.localhost'"), std::string::npos);
    EXPECT_EQ(script.find("@MIRVEL"), std::string::npos) << script;
  }
  EXPECT_NE(bridge_internals_script(BridgeTransport::WebKitMessageHandler, "mirvel://localhost", "x")
                .find("window.webkit.messageHandlers.mirvelIpc"),
            std::string::npos);
  EXPECT_NE(bridge_internals_script(BridgeTransport::WebView2Messages, "http://mirvel.localhost", "x")
                .find("window.chrome && window.chrome.webview"),
            std::string::npos);
}

}  // namespace
}  // namespace mirvel::shell
