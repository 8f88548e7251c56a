#include "core/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace mirvel {
namespace {

TEST(UnicodeTextTest, TrimRemovesAllWhiteSpaceAndOnlyThat) {
  const std::pair<std::string, std::string> cases[] = {
      {"  abc\t\r\n", "abc"},
      {"\u00A0\u2003x y\u3000\u2029", "x y"},
      {"\u200Bzw\u200B", "\u200Bzw\u200B"},  // zero width space is no White_Space
      {"\u0085\u1680\u202F\u205F\u2028", ""},
      {"", ""},
      {"\xff ", "\xff"},  // invalid bytes are kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << in;
  int count = 0;
  for (char32_t c = 0; c < 0x110000; ++c) count += is_white_space(c);
  EXPECT_EQ(count, 25);
}

TEST(UnicodeTextTest, LowerCaseIsFullMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"Telegram.EXE", "telegram.exe"},
      {"ЯНДЕКС", "яндекс"},
      {"İ", "i\u0307"},
      {"ΣΑΣ", "σας"},  // final sigma
      {"A\xff" "B", "a\xff" "b"},
      // Where a system's own tables part from Unicode's root rules, the build's table holds.
      {"ẞ", "ß"},
      {"ǅ", "ǆ"},                        // title case ǅ
      {"Ω K Ꭰ Ა", "ω k ꭰ ა"},  // Ohm, Kelvin, Cherokee, Mtavruli
      {"𐐀", "𐐨"},                 // outside the BMP
      // Final sigma looks past case-ignorables on both sides, and a letter that is both cased
      // and case-ignorable (ʰ) counts as ignorable.
      {"ΑΣ'", "ας'"}, {"ΑΣ'Α", "ασ'α"}, {"Σ", "σ"}, {"ʰΣ", "ʰσ"}, {"ΑʰΣ", "αʰς"},
      {"ΑΣ\xff", "ας\xff"},  // the context ends at an invalid byte
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_unicode(in), out) << in;
}

TEST(UnicodeTextTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain Привет \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xD0"));              // cut
}

TEST(LossyUtf8Test, ReplacesEachBadSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"xray", "xray"},
      {"\xd0\xaf\xd0\xb4\xd1\x80\xd0\xbe", "\xd0\xaf\xd0\xb4\xd1\x80\xd0\xbe"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},            // truncated at the end
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mirvel
