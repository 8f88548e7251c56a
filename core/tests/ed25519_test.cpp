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
      {kVectors[1].public_key, true},
      {unhex("0000000000000000000000000000000000000000000000000100000000000000"), false},  // y = 2^192: no point
      {unhex("ffffffffffffffffffffffffffffffffffffffffffffffff0000000000000080"), false},  // y < 2^192, x's sign set
      {unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},  // p - 1, either sign
      {key.substr(1), false},
  };
  for (const auto& [k, verifiable] : keys) EXPECT_EQ(ed25519_verifiable(k, r + s), verifiable) << digest_hex(k);
}

// A key is trusted only as the one encoding of a point of the prime-order subgroup: under a
// point of small order, or one with a small-order part, blocks can be forged without the private
// key, and a second encoding of a point is a second key.
TEST(Ed25519Test, OnlyCanonicalKeysOfThePrimeOrderSubgroupAreSound) {
  struct Case {
    const char* what;
    const char* hex;
    bool sound;
  } cases[] = {
      {"RFC 8032 key 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"RFC 8032 key 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},
      // The 8 points of small order.
      {"the neutral point", "0100000000000000000000000000000000000000000000000000000000000000", false},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", false},
      {"order 4, negated", "0000000000000000000000000000000000000000000000000000000000000080", false},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
      {"order 8, negated", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false},
      {"order 8, other", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false},
      {"order 8, other negated", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false},
      // Key 1 plus a point of order 8, and of order 4: full order, outside the subgroup.
      {"key 1 + order 8", "9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245", false},
      {"key 1 + order 4", "40c7570f4dd54835b9131184410ed4a0cc93e7d9ad053cbc6d07a62426999582", false},
      // Encodings that are not the canonical one of their point.
      {"y = p, the point of order 4 again", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1, the neutral point again", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"x = 0 with a sign, order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"x = 0 with a sign, neutral", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"no point of the curve", "0300000000000000000000000000000000000000000000000100000000000000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ed25519_public_key_sound(unhex(c.hex)), c.sound) << c.what;
    // Whatever the signature, a key that is not sound verifies nothing.
    if (!c.sound) {
      EXPECT_FALSE(ed25519_verifiable(unhex(c.hex), std::string(64, '\0'))) << c.what;
    }
  }
  // Under a key of order 8, R = the neutral point and S = 0 fit every message whose hash is a
  // multiple of 8 there: about one in eight, with no private key at all.
  const std::string forged = unhex("01" + std::string(126, '0'));
  int passed = 0;
  for (const char* key : {cases[6].hex, cases[7].hex, cases[8].hex, cases[9].hex}) {
    for (int i = 0; i < 176; ++i) passed += ed25519_verify(unhex(key), "block " + std::to_string(i), forged);
  }
  EXPECT_EQ(passed, 0);
  EXPECT_FALSE(ed25519_public_key_sound(unhex(cases[0].hex).substr(1)));
  EXPECT_FALSE(ed25519_public_key_sound(""));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ed25519_public_key_sound(ed25519_generate_key_pair().value().public_key));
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
