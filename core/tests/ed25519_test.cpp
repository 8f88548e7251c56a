#include "core/ed25519.h"

#include <gtest/gtest.h>

#include "core/release_signature.h"
#include "core/sha256.h"

namespace mirvel {
namespace {

std::string unhex(std::string_view hex) { return bytes_from_hex(hex).value(); }

// RFC 8032's first two test vectors, with each secret key as the PKCS #8 PEM that holds it.
struct Vector {
  const char* pem;
  std::string public_key, message, signature;
};
const Vector kVectors[] = {
    {"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n-----END PRIVATE KEY-----\n",
     unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
     unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
           "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
    {"-----BEGIN PRIVATE KEY-----\r\nMC4CAQAwBQYDK2VwBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7\r\n-----END PRIVATE KEY-----\r\n",
     unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), "\x72",
     unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
           "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
};

TEST(Ed25519Test, TheRfcVectorsSignAndVerify) {
  for (const Vector& v : kVectors) {
    auto pub = ed25519_public_key_of(v.pem);
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(*pub, v.public_key);
    auto sig = ed25519_sign(v.pem, v.message);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(*sig, v.signature);
    EXPECT_TRUE(ed25519_verify(v.public_key, v.message, v.signature));
  }
}

// S + L names the same point as S, and some libraries take it; one file must be told alike on
// every build, so only the canonical S is a signature.
std::string plus_order(std::string sig) {
  const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519Test, EverythingButTheSignedBytesUnderTheKeyIsRefused) {
  const Vector& v = kVectors[1];
  auto flipped = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  struct Case {
    const char* what;
    std::string key, message, signature;
  } cases[] = {
      {"another message", v.public_key, "\x73", v.signature},
      {"another key", kVectors[0].public_key, v.message, v.signature},
      {"R changed", v.public_key, v.message, flipped(v.signature, 0)},
      {"S changed", v.public_key, v.message, flipped(v.signature, 40)},
      {"S + L", v.public_key, v.message, plus_order(v.signature)},
      {"a short signature", v.public_key, v.message, v.signature.substr(0, 63)},
      {"a short key", v.public_key.substr(1), v.message, v.signature},
      {"a key that is no point of the curve", unhex("0000000000000000000000000000000000000000000000000001000000000000"),
       v.message, v.signature},
      // Under the neutral point as key, R = 1 and S = 0 would fit every message.
      {"the neutral point", unhex("01" + std::string(62, '0')), v.message, unhex("01" + std::string(126, '0'))},
      {"the point of order 2", unhex("ec" + std::string(60, 'f') + "7f"), v.message, v.signature},
      {"a key whose y is below 2^192", unhex("02" + std::string(62, '0')), v.message, v.signature},
  };
  for (const auto& c : cases) EXPECT_FALSE(ed25519_verify(c.key, c.message, c.signature)) << c.what;
}

TEST(Ed25519Test, OnlyAScalarBelowTheOrderAndAKeyOfFullWidthAreVerifiable) {
  const std::string r(32, '\0');
  const std::string& key = kVectors[0].public_key;
  struct Case {
    std::string s;
    bool canonical;
  } cases[] = {
      {std::string(32, '\0'), true},
      {unhex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"), true},  // L - 1
      {unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"), false},  // L
      {unhex("0000000000000000000000000000000000000000000000000000000000000011"), false},
      {std::string(32, '\xff'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_verifiable(key, r + c.s), c.canonical) << digest_hex(c.s);
  EXPECT_FALSE(ed25519_verifiable(key, r));
  const std::string s(32, '\0');
  const std::pair<std::string, bool> keys[] = {
      {unhex("0000000000000000000000000000000000000000000000000100000000000000"), true},   // y = 2^192
      {unhex("ffffffffffffffffffffffffffffffffffffffffffffffff0000000000000080"), false},  // y < 2^192, x's sign set
      {unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},  // p - 1, either sign
      {key.substr(1), false},
  };
  for (const auto& [k, verifiable] : keys) EXPECT_EQ(ed25519_verifiable(k, r + s), verifiable) << digest_hex(k);
}

TEST(Ed25519Test, FreshKeysRoundTripThroughTheirPem) {
  auto a = ed25519_generate_key_pair();
  auto b = ed25519_generate_key_pair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(ed25519_public_key_of(a->private_pem).value(), a->public_key);
  auto sig = ed25519_sign(a->private_pem, "release");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(ed25519_verify(a->public_key, "release", *sig));
  EXPECT_FALSE(ed25519_verify(b->public_key, "release", *sig));
  for (std::string_view bad : {"", "not a key", "-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n"}) {
    EXPECT_FALSE(ed25519_public_key_of(bad).ok()) << bad;
    EXPECT_FALSE(ed25519_sign(bad, "x").ok()) << bad;
  }
}

}  // namespace
}  // namespace mirvel
