/*
 * Checks the writer's exact output text: member order, commas around nested objects, escaping and
 * the replacement of invalid UTF-8. The last test parses a finished line again to show that
 * escaped text comes back unchanged.
 */
#include "json_line_writer.h"

#include <gtest/gtest.h>

#include "json_reader.h"

namespace mirvel {
namespace {

TEST(JsonLineWriterTest, KeysInCallOrderCompact) {
  JsonLineWriter w;
  w.string("state", "connected").string("node", "Германия").number("proxy_port", uint16_t{10809});
  EXPECT_EQ(std::move(w).finish(), R"({"state":"connected","node":"Германия","proxy_port":10809})");

  JsonLineWriter nested;
  // Covers the widest unsigned value, a negative number, and a member that follows an empty nested
  // object, where the comma is easiest to lose.
  nested.begin_object("seen").number("a", uint64_t{18446744073709551615u}).number("b", -1)
      .end_object().begin_object("failed").end_object().boolean("t", true).null("n");
  EXPECT_EQ(std::move(nested).finish(),
            R"({"seen":{"a":18446744073709551615,"b":-1},"failed":{},"t":true,"n":null})");
  EXPECT_EQ(JsonLineWriter().finish(), "{}");
}

TEST(JsonLineWriterTest, EscapesOnlyQuoteBackslashAndControls) {
  // The explicit length 3 keeps the leading NUL in the view. 0x7f stays raw because only bytes
  // below 0x20 are escaped. The last case has an impossible byte and a lead byte cut off by the
  // end of input; each becomes one U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f кот 😀", "\"/\x7f кот 😀\""},
      {"bad\xff|\xc3", "\"bad\xEF\xBF\xBD|\xEF\xBF\xBD\""},  // not UTF-8: replaced
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    append_json_string(s, in);
    EXPECT_EQ(s, out);
  }
}

TEST(JsonLineWriterTest, OutputReadsBackAsOneLine) {
  JsonLineWriter w;
  w.string("state", "error").string("message", "line\none \"q\" \x02");
  std::string line = std::move(w).finish();
  // The LF inside the message must appear as the two characters \n, or a reader would split the
  // reply there.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto doc = json::parse(line);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc.value().root().members()[1].value.as_string(), "line\none \"q\" \x02");
}

}  // namespace
}  // namespace mirvel
