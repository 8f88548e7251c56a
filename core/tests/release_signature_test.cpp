#include "core/release_signature.h"

#include <gtest/gtest.h>

namespace mirvel {
namespace {

class ReleaseSignatureTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto a = make_release_key_pair();
    auto b = make_release_key_pair();
    ASSERT_TRUE(a.ok() && b.ok());
    key_ = *a;
    other_ = *b;
  }
  std::string signed_file(std::string_view program, const ReleaseKeyPair& key) {
    auto block = release_signature_block(program, key.private_pem);
    EXPECT_TRUE(block.ok());
    return std::string(program) + (block.ok() ? *block : std::string());
  }
  // The verdict when the bytes arrive in pieces of `step` bytes.
  static ReleaseSignatureVerdict streamed(std::string_view file, size_t step, std::string_view pub) {
    ReleaseSignatureReader r;
    for (size_t at = 0; at < file.size(); at += step) r.update(file.substr(at, step));
    return r.finish(pub);
  }
  ReleaseKeyPair key_, other_;
};

TEST_F(ReleaseSignatureTest, ASignedFileIsConfirmedHoweverItArrives) {
  const std::string program = std::string("\x7f" "ELF", 4) + std::string(200'000, 'x');
  const std::string file = signed_file(program, key_);
  EXPECT_EQ(file.size(), program.size() + RELEASE_SIGNATURE_BLOCK_SIZE);
  for (size_t step : {size_t{1}, size_t{83}, size_t{84}, size_t{85}, size_t{65'536}, file.size()}) {
    EXPECT_EQ(streamed(file, step, key_.public_key), ReleaseSignatureVerdict::signed_by_key) << step;
  }
  // An empty program can be signed too.
  EXPECT_EQ(check_release_signature(signed_file("", key_), key_.public_key), ReleaseSignatureVerdict::signed_by_key);
}

TEST_F(ReleaseSignatureTest, OtherKeysChangedBytesAndMissingBlocksAreTold) {
  const std::string program = "\x7f" "ELF a program";
  const std::string file = signed_file(program, key_);
  auto flipped = [&](size_t at) {
    std::string f = file;
    f[at] = static_cast<char>(f[at] ^ 1);
    return f;
  };
  std::string extended = program + "more";
  extended += file.substr(program.size());  // the block of the shorter program
  struct Case {
    const char* what;
    std::string bytes;
    ReleaseSignatureVerdict verdict;
  } cases[] = {
      {"another key", signed_file(program, other_), ReleaseSignatureVerdict::not_by_key},
      {"a program byte changed", flipped(3), ReleaseSignatureVerdict::not_by_key},
      {"a signature byte changed", flipped(program.size() + 10), ReleaseSignatureVerdict::not_by_key},
      {"the length changed", flipped(program.size() + 64), ReleaseSignatureVerdict::not_by_key},
      {"bytes inserted before the block", extended, ReleaseSignatureVerdict::not_by_key},
      {"unsigned", program, ReleaseSignatureVerdict::no_signature},
      {"empty", "", ReleaseSignatureVerdict::no_signature},
      {"the block alone, cut", file.substr(program.size() + 1), ReleaseSignatureVerdict::no_signature},
      {"an unknown version", flipped(program.size() + 72), ReleaseSignatureVerdict::no_signature},
      {"a wrong magic", flipped(file.size() - 1), ReleaseSignatureVerdict::no_signature},
      {"a block and more", file + "x", ReleaseSignatureVerdict::no_signature},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_release_signature(c.bytes, key_.public_key), c.verdict) << c.what;
    EXPECT_EQ(streamed(c.bytes, 7, key_.public_key), c.verdict) << c.what;
  }
  EXPECT_EQ(check_release_signature(file, "short key"), ReleaseSignatureVerdict::not_by_key);
}

TEST_F(ReleaseSignatureTest, SigningAgainReplacesTheBlock) {
  const std::string program = "\x7f" "ELF program";
  const std::string once = signed_file(program, other_);
  EXPECT_EQ(without_release_signature(once), program);
  EXPECT_EQ(without_release_signature(program), program);
  const std::string twice = signed_file(without_release_signature(once), key_);
  EXPECT_EQ(check_release_signature(twice, key_.public_key), ReleaseSignatureVerdict::signed_by_key);
  EXPECT_EQ(twice.size(), once.size());
}

TEST_F(ReleaseSignatureTest, KeysAndHex) {
  EXPECT_EQ(release_public_key().size(), RELEASE_PUBLIC_KEY_SIZE);
  auto pub = release_public_key_of(key_.private_pem);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, key_.public_key);
  EXPECT_FALSE(release_public_key_of("not a key").ok());
  EXPECT_FALSE(release_signature_block("x", "not a key").ok());
  EXPECT_EQ(bytes_from_hex("00fFa1"), std::string("\x00\xff\xa1", 3));
  EXPECT_EQ(bytes_from_hex("abc"), std::nullopt);
  EXPECT_EQ(bytes_from_hex("zz"), std::nullopt);
}

}  // namespace
}  // namespace mirvel
