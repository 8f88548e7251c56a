// The WebView2 bridge's rules: which web messages are calls of the program's own page, the
// answer's form, the request path of an address, the response header text and the
// document-start script's token line.

#include "shell/webview2_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_member.h"

namespace mirvel::shell {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(WebView2Bridge, OnlyTheTopDocumentOfThePagesOriginWithTheTokenIsHeard) {
  struct Case {
    std::string name, source, json;
    std::optional<int64_t> id;  // nullopt: refused
  };
  const std::string call = R"({"cmd":"app_version","args":{},"token":")" + std::string(kToken) + R"(","id":4})";
  const std::string quoted = nlohmann::json(call).dump();
  const std::vector<Case> cases = {
      {"the page's call", "http://mirvel.localhost/index.html", call, 4},
      {"the same posted as text", "http://mirvel.localhost/", quoted, 4},
      {"id 0", "http://mirvel.localhost/", R"({"cmd":"x","token":")" + std::string(kToken) + R"(","id":0})", 0},
      {"another origin", "http://evil.example/", call, std::nullopt},
      {"a look-alike host", "http://mirvel.localhost.evil.example/", call, std::nullopt},
      {"https form", "https://mirvel.localhost/", call, std::nullopt},
      {"no path", "http://mirvel.localhost", call, std::nullopt},
      {"a letter case changed", "http://Mirvel.localhost/", call, std::nullopt},
      {"about:blank", "about:blank", call, std::nullopt},
      {"wrong token", "http://mirvel.localhost/", R"({"cmd":"x","token":"nope","id":1})", std::nullopt},
      {"token as a number", "http://mirvel.localhost/", R"({"cmd":"x","token":1,"id":1})", std::nullopt},
      {"no token", "http://mirvel.localhost/", R"({"cmd":"x","id":1})", std::nullopt},
      {"no cmd", "http://mirvel.localhost/", R"({"token":")" + std::string(kToken) + R"(","id":1})", std::nullopt},
      {"id as text", "http://mirvel.localhost/", R"({"cmd":"x","token":")" + std::string(kToken) + R"(","id":"1"})",
       std::nullopt},
      {"negative id", "http://mirvel.localhost/", R"({"cmd":"x","token":")" + std::string(kToken) + R"(","id":-1})",
       std::nullopt},
      {"fractional id", "http://mirvel.localhost/", R"({"cmd":"x","token":")" + std::string(kToken) + R"(","id":1.5})",
       std::nullopt},
      {"a plain string", "http://mirvel.localhost/", R"("hello")", std::nullopt},
      {"not JSON", "http://mirvel.localhost/", "{", std::nullopt},
      {"an array", "http://mirvel.localhost/", "[1,2]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto accepted = accept_bridge_message(c.source, c.json, kToken);
    EXPECT_EQ(accepted.has_value(), c.id.has_value()) << c.name;
    if (accepted && c.id) {
      EXPECT_EQ(accepted->id, *c.id) << c.name;
      EXPECT_TRUE(mirvel::json::member(accepted->call->root(), "cmd")) << c.name;
    }
  }
  // Before a load has its token, nothing is heard, not even a message with an empty one.
  EXPECT_FALSE(accept_bridge_message("http://mirvel.localhost/", R"({"cmd":"x","token":"","id":1})", ""));
}

TEST(WebView2Bridge, AnswersCarryTheCallsIdAndStayJson) {
  EXPECT_EQ(bridge_answer(3, true, R"("0.1.20")"), R"({"id":3,"ok":true,"value":"0.1.20"})");
  EXPECT_EQ(bridge_answer(4, false, R"("command x not found")"), R"({"id":4,"ok":false,"error":"command x not found"})");
  EXPECT_EQ(bridge_answer(5, true, ""), R"({"id":5,"ok":true,"value":null})");
  // An answer that is not JSON would make the web view refuse the whole message.
  EXPECT_EQ(bridge_answer(6, true, "{broken"), R"({"id":6,"ok":false,"error":"the answer is not JSON"})");
  for (const std::string& text : {bridge_answer(7, true, R"({"a":[1,2]})"), bridge_answer(8, false, "null")}) {
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
}

TEST(WebView2Bridge, RequestPathsAreThoseOfThePagesOriginOnly) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"http://mirvel.localhost/", "/"},
      {"http://mirvel.localhost/index.html", "/index.html"},
      {"http://mirvel.localhost/assets/a%20b.js?v=1#top", "/assets/a%20b.js"},
      {"http://mirvel.localhost/#x", "/"},
      {"http://mirvel.localhost", std::nullopt},
      {"http://mirvel.localhost.evil.example/index.html", std::nullopt},
      {"https://mirvel.localhost/index.html", std::nullopt},
      {"http://api.mirvel.one/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(webview2_request_path(c.uri), c.path) << c.uri;
}

TEST(WebView2Bridge, ResponseHeadersAreCrLfLinesWithThePolicyOnPagesOnly) {
  PageResponse page{"/index.html", "text/html; charset=utf-8", "<!doctype html>", std::string("default-src 'self'")};
  EXPECT_EQ(webview2_response_headers(page),
            "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: default-src 'self'");
  PageResponse script{"/assets/a.js", "text/javascript", "x", std::nullopt};
  EXPECT_EQ(webview2_response_headers(script), "Content-Type: text/javascript");
}

}  // namespace
}  // namespace mirvel::shell
