/*
 * Checks the signature block appended to a release file: making it, reading it back, telling
 * damage apart, and taking it off again. The tests sign with fresh key pairs and read files either
 * whole through check_release_signature or in pieces through ReleaseSignatureReader, which gets
 * the key only in finish. A block holds the program name, the version and a fixed-size trailer
 * with the signature, the program's length, the name's length, the format and a closing magic; the
 * tests change single bytes by their offset in it.
 */
#include "core/release_signature.h"

#include <gtest/gtest.h>

#include "core/sha256.h"

namespace mirvel {
namespace {

const ReleaseSubject kDesktop{"mirvel-desktop", "0.2.0"};

class ReleaseSignatureTest : public ::testing::Test {
protected:
  // Each test gets two new pairs, so other_ is a valid key that simply did not sign. If this
  // ASSERT fails, the test body does not run.
  void SetUp() override {
    auto a = make_release_key_pair();
    auto b = make_release_key_pair();
    ASSERT_TRUE(a.ok() && b.ok());
    key_ = *a;
    other_ = *b;
  }
  std::string signed_file(std::string_view program, const ReleaseKeyPair& key,
                          const ReleaseSubject& subject = kDesktop) {
    // ASSERT cannot be used in a function that returns a value, so a failed signing is noted here
    // and the program comes back without a block.
    auto block = release_signature_block(program, subject, key.private_pem);
    EXPECT_TRUE(block.ok());
    return std::string(program) + (block.ok() ? *block : std::string());
  }
  // The check when the bytes arrive in pieces of `step` bytes.
  static ReleaseSignatureCheck streamed(std::string_view file, size_t step, std::string_view pub) {
    ReleaseSignatureReader r;
    // substr cuts the last piece short at the end of the file. An empty file gives no update at
    // all, only finish. A step of 0 would never end.
    for (size_t at = 0; at < file.size(); at += step) r.update(file.substr(at, step));
    return r.finish(pub);
  }
  ReleaseKeyPair key_, other_;
};

TEST_F(ReleaseSignatureTest, ASignedFileIsConfirmedWithWhatItWasSignedAsHoweverItArrives) {
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  const std::string program = std::string("\x7f" "ELF", 4) + std::string(200'000, 'x');
  const ReleaseSubject longest{std::string(RELEASE_SUBJECT_TEXT_LIMIT, 'p'), std::string(RELEASE_SUBJECT_TEXT_LIMIT, '9')};
  for (const ReleaseSubject& subject : {kDesktop, ReleaseSubject{"s", "1"}, longest}) {
    const std::string file = signed_file(program, key_, subject);
    EXPECT_EQ(file.size(), program.size() + release_signature_block_size(subject));
    // One byte at a time up to the whole file at once, with steps just around the block limit, so
    // the block gets split between pieces at many different places.
    for (size_t step : {size_t{1}, size_t{85}, size_t{86}, size_t{87}, size_t{RELEASE_SIGNATURE_BLOCK_LIMIT},
                        size_t{RELEASE_SIGNATURE_BLOCK_LIMIT + 1}, size_t{65'536}, file.size()}) {
      const ReleaseSignatureCheck check = streamed(file, step, key_.public_key);
      EXPECT_EQ(check.verdict, ReleaseSignatureVerdict::signed_by_key) << step;
      EXPECT_EQ(check.subject, subject) << step;
    }
  }
  // An empty program can be signed too, and so can one shorter than a block.
  for (std::string_view small : {std::string_view(), std::string_view("MZ")}) {
    const ReleaseSignatureCheck check = check_release_signature(signed_file(small, key_), key_.public_key);
    EXPECT_EQ(check.verdict, ReleaseSignatureVerdict::signed_by_key);
    EXPECT_EQ(check.subject, kDesktop);
  }
}

TEST_F(ReleaseSignatureTest, OtherKeysChangedBytesAndMissingBlocksAreTold) {
  const std::string program = "\x7f" "ELF a program";
  const std::string file = signed_file(program, key_);
  const size_t block = program.size();
  const size_t trailer = file.size() - RELEASE_SIGNATURE_TRAILER_SIZE;
  // Changes a copy and leaves file intact. A mask of two characters XORed turns one into the
  // other: 'd' ^ 's' at block + 7 makes "mirvel-sesktop", and 14 at trailer + 72 turns the name
  // length 14 into 0.
  auto flipped = [&](size_t at, char mask = 1) {
    std::string f = file;
    f[at] = static_cast<char>(f[at] ^ mask);
    return f;
  };
  std::string extended = program + "more";
  extended += file.substr(program.size());  // the block of the shorter program
  // The first format: a signature, the length, format 1 and the magic, naming no program.
  std::string first_format = program + std::string(64, 's');
  // Eight length bytes, lowest first. One byte is enough for the size, as this program has only 14
  // bytes.
  for (size_t i = 0; i < 8; ++i) first_format.push_back(static_cast<char>(i == 0 ? program.size() : 0));
  first_format += std::string("\x01\x00\x00\x00", 4) + "MIRVELSG";
  struct Case {
    const char* what;
    std::string bytes;
    ReleaseSignatureVerdict verdict;
  } cases[] = {
      {"another key", signed_file(program, other_), ReleaseSignatureVerdict::not_by_key},
      {"a program byte changed", flipped(3), ReleaseSignatureVerdict::not_by_key},
      // The texts are signed: another program or version in the block breaks the signature.
      {"the program name changed", flipped(block + 7, 'd' ^ 's'), ReleaseSignatureVerdict::not_by_key},
      {"the version changed", flipped(block + 14 + 2, '2' ^ '1'), ReleaseSignatureVerdict::not_by_key},
      {"a signature byte changed", flipped(trailer + 10), ReleaseSignatureVerdict::not_by_key},
      {"the length changed", flipped(trailer + 64), ReleaseSignatureVerdict::not_by_key},
      {"bytes inserted before the block", extended, ReleaseSignatureVerdict::not_by_key},
      {"unsigned", program, ReleaseSignatureVerdict::no_signature},
      {"empty", "", ReleaseSignatureVerdict::no_signature},
      {"the block alone, cut", file.substr(program.size() + 1), ReleaseSignatureVerdict::no_signature},
      {"the name's length past the file", flipped(trailer + 72, static_cast<char>(0x80)),
       ReleaseSignatureVerdict::no_signature},
      {"a name length of 0", flipped(trailer + 72, 14), ReleaseSignatureVerdict::no_signature},
      {"a blank in the name", flipped(block + 6, '-' ^ ' '), ReleaseSignatureVerdict::no_signature},
      {"an unknown format", flipped(trailer + 74), ReleaseSignatureVerdict::no_signature},
      {"a block of the first format", first_format, ReleaseSignatureVerdict::no_signature},
      {"a wrong magic", flipped(file.size() - 1), ReleaseSignatureVerdict::no_signature},
      {"a block and more", file + "x", ReleaseSignatureVerdict::no_signature},
  };
  for (const auto& c : cases) {
    const ReleaseSignatureCheck whole = check_release_signature(c.bytes, key_.public_key);
    EXPECT_EQ(whole.verdict, c.verdict) << c.what;
    // The subject stays empty even when a readable block fails the check, so a name is reported
    // only together with signed_by_key.
    EXPECT_EQ(whole.subject, ReleaseSubject{}) << c.what;
    EXPECT_EQ(streamed(c.bytes, 7, key_.public_key).verdict, c.verdict) << c.what;
  }
  // A key of the wrong length is not an error of its own: the file counts as not signed by it.
  EXPECT_EQ(check_release_signature(file, "short key").verdict, ReleaseSignatureVerdict::not_by_key);
}

// Taking a block off needs no key, so one signed by other_ goes as well. The first format is still
// removed here, although the check above reports it as no_signature; otherwise signing such a file
// again would leave the old block inside the program.
TEST_F(ReleaseSignatureTest, SigningAgainReplacesTheBlockOfEitherFormat) {
  const std::string program = "\x7f" "ELF program";
  const std::string once = signed_file(program, other_, ReleaseSubject{"mirvel-service", "0.1.9"});
  EXPECT_EQ(without_release_signature(once), program);
  EXPECT_EQ(without_release_signature(program), program);
  const std::string twice = signed_file(without_release_signature(once), key_);
  EXPECT_EQ(check_release_signature(twice, key_.public_key).subject, kDesktop);
  EXPECT_EQ(without_release_signature(twice), program);

  std::string first_format = program + std::string(64, 's');
  for (size_t i = 0; i < 8; ++i) first_format.push_back(static_cast<char>(i == 0 ? program.size() : 0));
  first_format += std::string("\x01\x00\x00\x00", 4) + "MIRVELSG";
  EXPECT_EQ(without_release_signature(first_format), program);
  // A block whose length is not the bytes before it is not taken off.
  const std::string shifted = "x" + once;
  // The block states 12 bytes of program but 13 now stand before it, so the file comes back whole.
  EXPECT_EQ(without_release_signature(shifted), shifted);
}

// Program and key are good in each row, so only the subject can be the cause. Texts of exactly
// RELEASE_SUBJECT_TEXT_LIMIT bytes are accepted, as the first test shows; one byte more is
// refused.
TEST_F(ReleaseSignatureTest, TheSignerTakesOnlyShortPrintableTexts) {
  const ReleaseSubject refused[] = {
      {"", "1.0"}, {"mirvel-desktop", ""}, {"mirvel desktop", "1.0"}, {"mirvel-desktop", "1.0\n"},
      {std::string(RELEASE_SUBJECT_TEXT_LIMIT + 1, 'p'), "1.0"}, {"mirvel-desktop", "1.0\xd1\x91"},
  };
  for (const auto& subject : refused) {
    EXPECT_FALSE(release_signature_block("MZ", subject, key_.private_pem).ok()) << subject.program << subject.version;
  }
}

TEST_F(ReleaseSignatureTest, KeysAndHex) {
  EXPECT_EQ(release_public_key().size(), RELEASE_PUBLIC_KEY_SIZE);
  // A key of small order or in a second encoding is trusted as no key at all.
  EXPECT_EQ(trusted_release_key(digest_hex(key_.public_key)), key_.public_key);
  for (const char* unsound : {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                              "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "00", ""}) {
    EXPECT_EQ(trusted_release_key(unsound), "") << unsound;
  }
  auto pub = release_public_key_of(key_.private_pem);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, key_.public_key);
  EXPECT_FALSE(release_public_key_of("not a key").ok());
  EXPECT_FALSE(release_signature_block("x", kDesktop, "not a key").ok());
  // Both letter cases are read. The explicit length 3 keeps the leading zero byte, which would
  // otherwise end the literal. An odd number of digits or a character that is no hex digit gives
  // nullopt.
  EXPECT_EQ(bytes_from_hex("00fFa1"), std::string("\x00\xff\xa1", 3));
  EXPECT_EQ(bytes_from_hex("abc"), std::nullopt);
  EXPECT_EQ(bytes_from_hex("zz"), std::nullopt);
}

}  // namespace
}  // namespace mirvel
