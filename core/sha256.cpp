/*
 * Hashes bytes by handing them to a Digest kept behind a pointer, and writes and compares digests
 * as hex text.
 */
#include "core/sha256.h"

#include "core/digest.h"
#include "core/unicode_text.h"

namespace mirvel {

struct Sha256::State {
  Digest digest{DigestAlgorithm::sha256};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defined here because the unique_ptr can delete State only where that type is complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { state_->digest.update(bytes); }

std::string Sha256::hex_digest() { return digest_hex(state_->digest.finish()); }

std::string digest_hex(std::string_view digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  // The unsigned type keeps the shift from going negative: byte 0x9F gives the indexes 9 and 15,
  // written "9f".
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

bool digest_texts_match(std::string_view a, std::string_view b) {
  a = trim_unicode(a);
  b = trim_unicode(b);
  // The lengths must agree before the loop, which indexes b by a's length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace mirvel
