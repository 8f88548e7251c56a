#include "core/ed25519.h"

#include <array>
#include <string>

namespace mirvel {

namespace {

// y read little-endian without x's sign, the last byte's top bit.
bool has_usable_y(std::string_view public_key) {
  std::string y(public_key);
  y[31] = static_cast<char>(y[31] & 0x7F);
  // p - 1 = 2^255 - 20, the point of order 2 (its x is 0).
  static const std::string kMinusOne = "\xec" + std::string(30, '\xff') + "\x7f";
  return y.substr(24).find_first_not_of('\0') != std::string::npos && y != kMinusOne;
}

bool has_canonical_scalar(std::string_view signature) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr std::array<unsigned char, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  const std::string_view s = signature.substr(32);
  for (size_t i = kOrder.size(); i-- > 0;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b != kOrder[i]) return b < kOrder[i];
  }
  return false;  // S == L
}

}  // namespace

bool ed25519_verifiable(std::string_view public_key, std::string_view signature) {
  return public_key.size() == ED25519_PUBLIC_KEY_SIZE && signature.size() == ED25519_SIGNATURE_SIZE &&
         has_usable_y(public_key) && has_canonical_scalar(signature);
}

}  // namespace mirvel
