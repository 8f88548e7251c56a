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

// The token both the calls and the check use; the refused cases change one thing about a call that
// would otherwise match it.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An answer goes to the document of the load that asked, or nowhere; while a navigation may
// replace that document, it waits until it is known whether it did.
TEST(WebView2Bridge, AnAnswerReachesOnlyTheDocumentOfTheLoadThatAsked) {
  // One event in the life of the page, in the order the web view would report them. Started and
  // Ended carry no token, and the loop below ignores what is written there.
  struct Step {
    enum Kind { Answer, Started, DocumentIs, Ended } kind;
    std::string token;  // Answer: the asking load's; DocumentIs: the document's ("": none)
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> posted;  // the answers posted, in order, as "token:n"
  };
  using K = Step::Kind;
  // An answer given outside a navigation is decided at once: in the second case it comes before
  // the document is known, and the later DocumentIs with the same token does not bring it back.
  // Only between Started and Ended may it wait.
  const std::vector<Case> cases = {
      {"the current document's", {{K::DocumentIs, "a"}, {K::Answer, "a"}}, {"a:1"}},
      {"before any document", {{K::Answer, "a"}, {K::DocumentIs, "a"}}, {}},
      {"of a document replaced", {{K::DocumentIs, "a"}, {K::DocumentIs, "b"}, {K::Answer, "a"}, {K::Answer, "b"}},
       {"b:2"}},
      {"of a document gone", {{K::DocumentIs, "a"}, {K::DocumentIs, ""}, {K::Answer, "a"}}, {}},
      {"an empty token", {{K::DocumentIs, ""}, {K::Answer, ""}}, {}},
      {"held while a navigation runs, dropped when it replaces the document",
       {{K::DocumentIs, "a"}, {K::Started, ""}, {K::Answer, "a"}, {K::DocumentIs, "b"}, {K::Ended, ""}}, {}},
      {"held while a navigation runs, posted when it ends without a document",
       {{K::DocumentIs, "a"}, {K::Started, ""}, {K::Answer, "a"}, {K::Answer, "a"}, {K::Ended, ""}}, {"a:1", "a:2"}},
      {"the new document's own answer while its navigation ends",
       {{K::DocumentIs, "a"}, {K::Started, ""}, {K::DocumentIs, "b"}, {K::Answer, "b"}, {K::Ended, ""}}, {"b:1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> posted;
    // Posting goes through this callback, so the vector records both what was let through and in
    // which order; held answers have to come out in the order they were given.
    BridgeAnswers answers([&posted](const std::string& json) { posted.push_back(json); });
    // Counts every answer given, dropped ones too. In "of a document replaced" the answer for a
    // takes 1 and is lost, so the one for b is posted as "b:2".
    int n = 0;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case K::Answer: answers.answer(s.token, s.token + ":" + std::to_string(++n)); break;
        case K::Started: answers.navigation_started(); break;
        case K::DocumentIs: answers.document_is(s.token); break;
        case K::Ended: answers.navigation_ended(); break;
      }
    }
    EXPECT_EQ(posted, c.posted) << c.name;
    // Each case ends outside a navigation, so nothing may still be held: a waiting answer has by
    // then been posted or dropped, and one left over could reach a later document.
    EXPECT_EQ(answers.waiting(), 0u) << c.name;
  }
}

// The source has to begin with the page's origin exactly as written, closing slash included. The
// slash is what refuses a longer host that merely starts with the same letters, and also the bare
// origin without a path.
TEST(WebView2Bridge, OnlyTheTopDocumentOfThePagesOriginWithTheTokenIsHeard) {
  struct Case {
    std::string name, source, json;
    std::optional<int64_t> id;  // nullopt: refused
  };
  const std::string call = R"({"cmd":"app_version","args":{},"token":")" + std::string(kToken) + R"(","id":4})";
  // dump() of a string gives a JSON string literal with the call's text inside, which is how a
  // message posted as text arrives. It has to be unwrapped once and parsed again; "a plain string"
  // below unwraps to hello, which is not JSON, and is refused.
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
    // The comparison above does not end the test when it fails, so both sides are checked before
    // either is dereferenced.
    if (accepted && c.id) {
      EXPECT_EQ(accepted->id, *c.id) << c.name;
      EXPECT_EQ(accepted->token, kToken) << c.name;
      // The whole parsed message comes along with the id, so that the command can still be read
      // from it after the check.
      EXPECT_TRUE(mirvel::json::member(accepted->call->root(), "cmd")) << c.name;
    }
  }
  // Before a load has its token, nothing is heard, not even a message with an empty one.
  EXPECT_FALSE(accept_bridge_message("http://mirvel.localhost/", R"({"cmd":"x","token":"","id":1})", ""));
}

// The third argument is JSON text already, not a plain value: a string has to arrive with its
// quotes, and goes into the answer unchanged under "value" or, for a failure, under "error".
TEST(WebView2Bridge, AnswersCarryTheCallsIdAndStayJson) {
  EXPECT_EQ(bridge_answer(3, true, R"("0.1.20")"), R"({"id":3,"ok":true,"value":"0.1.20"})");
  EXPECT_EQ(bridge_answer(4, false, R"("command x not found")"), R"({"id":4,"ok":false,"error":"command x not found"})");
  // No text at all becomes null; put in as it is, it would leave "value": with nothing behind it,
  // and the answer would not parse.
  EXPECT_EQ(bridge_answer(5, true, ""), R"({"id":5,"ok":true,"value":null})");
  // An answer that is not JSON would make the web view refuse the whole message.
  EXPECT_EQ(bridge_answer(6, true, "{broken"), R"({"id":6,"ok":false,"error":"the answer is not JSON"})");
  for (const std::string& text : {bridge_answer(7, true, R"({"a":[1,2]})"), bridge_answer(8, false, "null")}) {
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
}

// The path ends at the first ? or #, and its percent escapes stay as they are: a%20b.js is not
// decoded here. An address outside the origin gives no path rather than an empty one.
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

// CR LF stands between the lines and not after the last, so a response with one header has none.
// The policy line depends on the optional fourth value alone: the script carries nullopt and gets
// just its type.
TEST(WebView2Bridge, ResponseHeadersAreCrLfLinesWithThePolicyOnPagesOnly) {
  PageResponse page{"/index.html", "text/html; charset=utf-8", "<!doctype html>", std::string("default-src 'self'")};
  EXPECT_EQ(webview2_response_headers(page),
            "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: default-src 'self'");
  PageResponse script{"/assets/a.js", "text/javascript", "x", std::nullopt};
  EXPECT_EQ(webview2_response_headers(script), "Content-Type: text/javascript");
}

}  // namespace
}  // namespace mirvel::shell
