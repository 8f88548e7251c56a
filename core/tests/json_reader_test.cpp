#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_messages.h"

namespace mirvel::json {
namespace {

std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

// Whole documents: the description of the root with its end, or the fault with its position.
TEST(JsonReaderTest, ParseCases) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // valid documents: describe(root) @ line:column of its end
      {"{}", "map @1:2"},
      {"  []  ", "sequence @1:4"},
      {"\n\n  true\n", "boolean `true` @3:6"},
      {"null", "null @1:4"},
      {"0", "integer `0` @1:1"},
      {"-5", "integer `-5` @1:2"},
      {"18446744073709551615", "integer `18446744073709551615` @1:20"},
      {"-9223372036854775808", "integer `-9223372036854775808` @1:20"},
      {"18446744073709551616", "floating point `18446744073709552000.0` @1:20"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0` @1:20"},
      {"-0", "floating point `-0.0` @1:2"},
      {"443.0", "floating point `443.0` @1:5"},
      {"4.43e2", "floating point `443.0` @1:6"},
      {"1E-7", "floating point `0.0000001` @1:4"},
      {"1e-400", "floating point `0.0` @1:6"},
      {"-0.00001e-330", "floating point `-0.0` @1:13"},
      {"4.9e-324", "floating point `0." + std::string(323, '0') + "5` @1:8"},
      {"0.0e999999999999999999", "floating point `0.0` @1:22"},
      {"0.1", "floating point `0.1` @1:3"},
      {R"("a\"b\\c\/\u00e9\ud83d\ude00\n")", "string \"a\\\"b\\\\c/é😀\\n\" @1:31"},
      {"\"кот\"", "string \"кот\" @1:8"},
      {"[1,\r\n 2]", "sequence @2:3"},
      {nested(127), "sequence @1:254"},
      {"{\"a\":" + nested(126) + "}", "map @1:258"},
      // faults
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} \n  x", "trailing characters at line 2 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nux", "expected ident at line 1 column 3"},
      {"truE", "expected ident at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},       // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},   // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // > U+10FFFF
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                 // no BOM
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-0.1e310", "number out of range at line 1 column 8"},
      {"1000e306", "number out of range at line 1 column 8"},
      {"NaN", "expected value at line 1 column 1"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
      {std::string(1 << 20, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string(1 << 20, '{'), "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    std::string got;
    if (r) {
      const Value& root = r.value().root();
      got = describe(root) + " @" + std::to_string(root.end().line) + ":" +
            std::to_string(root.end().column);
    } else {
      got = r.error().text();
    }
    EXPECT_EQ(got, c.expected) << "text: " << c.text.substr(0, 80);
  }
}

TEST(JsonReaderTest, MembersKeepDocumentOrderWithRepeats) {
  auto r = parse(R"({"b":1,"a":[true,null],"b":"x\u0041","":{}})");
  ASSERT_TRUE(r) << r.error().text();
  auto m = r.value().root().members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[0].value.kind(), Kind::UInt);
  EXPECT_EQ(m[0].value.end(), (Position{1, 6}));
  EXPECT_EQ(m[1].key, "a");
  ASSERT_EQ(m[1].value.items().size(), 2u);
  EXPECT_TRUE(m[1].value.items()[0].as_bool());
  EXPECT_TRUE(m[1].value.items()[1].is_null());
  EXPECT_EQ(m[1].value.items()[1].end(), (Position{1, 21}));
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value.as_string(), "xA");
  EXPECT_EQ(m[3].key, "");
  EXPECT_TRUE(m[3].value.is_object());
}

TEST(JsonReaderTest, StringsMayHoldNulAndEscapedKeys) {
  auto r = parse(R"({"k\u0000\"":"a\u0000b"})");
  ASSERT_TRUE(r) << r.error().text();
  const Member& m = r.value().root().members()[0];
  EXPECT_EQ(m.key, std::string_view("k\0\"", 3));
  EXPECT_EQ(m.value.as_string(), std::string_view("a\0b", 3));
}

TEST(JsonReaderTest, DocumentOwnsItsTextAndSurvivesMoves) {
  std::vector<Document> docs;
  {
    std::string text = R"(["short", "esc\n", {"k": "v"}])";
    auto r = parse(text);
    ASSERT_TRUE(r);
    docs.push_back(std::move(r).value());
    text.assign(text.size(), 'x');
  }
  docs.emplace_back();  // reallocation moves the first document
  auto items = docs[0].root().items();
  EXPECT_EQ(items[0].as_string(), "short");
  EXPECT_EQ(items[1].as_string(), "esc\n");
  EXPECT_EQ(items[2].members()[0].value.as_string(), "v");
}

TEST(JsonReaderTest, PrefixStopsAfterTheValueAndTrailingIsSeparate) {
  std::string text = "{\"a\":1}  , junk";
  auto r = parse_prefix(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().end_offset(), 7u);
  EXPECT_EQ(r.value().root().end(), (Position{1, 7}));
  auto t = check_trailing(text, r.value().end_offset());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text(), "trailing characters at line 1 column 10");
  EXPECT_FALSE(check_trailing("{} \t\r\n", 2));
}

// Records every call and fails at a chosen one, to show when the top-level checks run.
class RecordingHook : public TopLevelHook {
public:
  explicit RecordingHook(std::string fail_at) : fail_at_(std::move(fail_at)) {}
  std::vector<std::string> calls;

  std::optional<std::string> on_key(std::string_view key) override {
    return record("key " + std::string(key));
  }
  std::optional<std::string> on_member(std::string_view key, const Value& v) override {
    return record("member " + std::string(key) + "=" + describe(v));
  }
  std::optional<std::string> on_element(size_t index, const Value& v) override {
    return record("element " + std::to_string(index) + "=" + describe(v));
  }
  std::optional<std::string> on_end(Kind kind, size_t n) override {
    return record(std::string(kind == Kind::Object ? "end map " : "end sequence ") +
                  std::to_string(n));
  }

private:
  std::optional<std::string> record(std::string call) {
    calls.push_back(call);
    if (call == fail_at_) return "stop at " + call;
    return std::nullopt;
  }
  std::string fail_at_;
};

TEST(JsonReaderTest, TopLevelHookRunsInTextOrderAtTheStoppingPlace) {
  struct Case {
    std::string text;
    std::string fail_at;
    std::string result;  // "ok" or the error text
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"x":1},"cmd":"s"})", "",
       "ok",
       {"key a", "member a=map", "key cmd", "member cmd=string \"s\"", "end map 2"}},
      // a key fails before its colon is looked at
      {R"({"a":1,"cmd" x)", "key cmd", "stop at key cmd at line 1 column 12",
       {"key a", "member a=integer `1`", "key cmd"}},
      // a member fails just past its value, before later syntax faults
      {R"({"cmd":"Status"} x)", "member cmd=string \"Status\"",
       "stop at member cmd=string \"Status\" at line 1 column 15", {"key cmd", "member cmd=string \"Status\""}},
      {R"({"cmd":[1,2] , , )", "member cmd=sequence",
       "stop at member cmd=sequence at line 1 column 12", {"key cmd", "member cmd=sequence"}},
      // an earlier syntax fault wins
      {R"({"a":[1,,2],"cmd":"x"})", "member cmd=string \"x\"",
       "expected value at line 1 column 9", {"key a"}},
      // the end fails just past the closing bracket, and before trailing characters
      {"{}", "end map 0", "stop at end map 0 at line 1 column 2", {"end map 0"}},
      {"{} x", "end map 0", "stop at end map 0 at line 1 column 2", {"end map 0"}},
      {"{\"a\":{}}", "end map 1", "stop at end map 1 at line 1 column 8",
       {"key a", "member a=map", "end map 1"}},
      // arrays: each element as read; nothing deeper reaches the hook
      {"[[1],{\"k\":2}, 3]", "", "ok",
       {"element 0=sequence", "element 1=map", "element 2=integer `3`", "end sequence 3"}},
      {"[5, x", "element 0=integer `5`", "stop at element 0=integer `5` at line 1 column 2",
       {"element 0=integer `5`"}},
      {"[]", "end sequence 0", "stop at end sequence 0 at line 1 column 2", {"end sequence 0"}},
      // a scalar root never reaches the hook
      {"\"cmd\"", "", "ok", {}},
  };
  for (const auto& c : cases) {
    RecordingHook hook(c.fail_at);
    auto r = parse_prefix(c.text, &hook);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.result) << c.text;
    EXPECT_EQ(hook.calls, c.calls) << c.text;
  }
}

}  // namespace
}  // namespace mirvel::json
