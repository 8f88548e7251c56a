#include "core/ed25519.h"

#include <array>
#include <mutex>
#include <string>

#include "core/ed25519_point.h"

namespace mirvel {

namespace {

// p - 1 = 2^255 - 20 little-endian: the y of the point of order 2 (its x is 0), and the largest
// y that encodes a point canonically.
const std::string& p_minus_one() {
  static const std::string bytes = "\xec" + std::string(30, '\xff') + "\x7f";
  return bytes;
}

// y read little-endian without x's sign, the last byte's top bit.
std::string y_of(std::string_view public_key) {
  std::string y(public_key);
  y[31] = static_cast<char>(y[31] & 0x7F);
  return y;
}

bool has_usable_y(std::string_view public_key) {
  const std::string y = y_of(public_key);
  return y.substr(24).find_first_not_of('\0') != std::string::npos && y != p_minus_one();
}

// y below p: each point has one encoding only.
bool has_canonical_y(std::string_view public_key) {
  const std::string y = y_of(public_key);
  for (size_t i = y.size(); i-- > 0;) {
    if (y[i] != p_minus_one()[i]) return static_cast<unsigned char>(y[i]) < static_cast<unsigned char>(p_minus_one()[i]);
  }
  return true;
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

bool ed25519_public_key_sound(std::string_view public_key) {
  // The y guard first: it keeps the keys that abort libgcrypt away from the point check.
  return public_key.size() == ED25519_PUBLIC_KEY_SIZE && has_usable_y(public_key) && has_canonical_y(public_key) &&
         ed25519_prime_order_point(public_key);
}

namespace {

// The point check costs a scalar multiplication, many times the verification itself, while a
// program checks every file under one key: a key found sound once is not checked again.
bool remembered_sound(std::string_view public_key) {
  static std::mutex mu;
  static std::string* last_sound = new std::string;  // never destroyed: verifications may outlive exit
  {
    std::lock_guard lock(mu);
    if (!last_sound->empty() && *last_sound == public_key) return true;
  }
  if (!ed25519_public_key_sound(public_key)) return false;
  std::lock_guard lock(mu);
  last_sound->assign(public_key);
  return true;
}

}  // namespace

bool ed25519_verifiable(std::string_view public_key, std::string_view signature) {
  return signature.size() == ED25519_SIGNATURE_SIZE && has_canonical_scalar(signature) &&
         remembered_sound(public_key);
}

}  // namespace mirvel
