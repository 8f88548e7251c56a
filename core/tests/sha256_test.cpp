#include "core/sha256.h"

#include <gtest/gtest.h>

namespace mirvel {
namespace {

TEST(Sha256Test, KnownDigestsAndIncrementalFeeding) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex_digest(), sha256_hex("abc"));
  EXPECT_EQ(digest_hex(""), "");
  EXPECT_EQ(digest_hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Sha256Test, DigestTextsCompareTrimmedIgnoringAsciiCase) {
  struct Case {
    std::string a, b;
    bool match;
  };
  const Case cases[] = {
      {"ABCdef", "abcDEF", true},
      {"  abc\u00A0", "abc", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"ÄBC", "äbc", false},  // only ASCII letters fold
  };
  for (const auto& c : cases) EXPECT_EQ(digest_texts_match(c.a, c.b), c.match) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace mirvel
