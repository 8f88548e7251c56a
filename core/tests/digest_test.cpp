#include "core/digest.h"

#include <gtest/gtest.h>

#include "core/sha256.h"

namespace mirvel {
namespace {

std::string hex_of(DigestAlgorithm algorithm, std::string_view bytes, size_t step) {
  Digest d(algorithm);
  for (size_t at = 0; at < bytes.size(); at += step) d.update(bytes.substr(at, step));
  return digest_hex(d.finish());
}

// FIPS 180-2's examples: one block, two blocks, and a million bytes fed in uneven pieces.
TEST(DigestTest, FipsVectorsHoweverTheBytesArrive) {
  const std::string million(1'000'000, 'a');
  const std::string two_block_256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string two_block_512 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  struct Case {
    DigestAlgorithm algorithm;
    const std::string* bytes;
    const char* hex;
  } cases[] = {
      {DigestAlgorithm::sha256, &two_block_256, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {DigestAlgorithm::sha256, &million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {DigestAlgorithm::sha512, &two_block_512,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {DigestAlgorithm::sha512, &million,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{7}, size_t{64}, size_t{129}, c.bytes->size()}) {
      EXPECT_EQ(hex_of(c.algorithm, *c.bytes, step), c.hex) << step;
    }
  }
  EXPECT_EQ(hex_of(DigestAlgorithm::sha512, "abc", 3),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(Digest(DigestAlgorithm::sha512).finish().size(), 64u);
}

}  // namespace
}  // namespace mirvel
