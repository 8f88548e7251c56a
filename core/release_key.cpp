#include "core/release_signature.h"

#include "core/ed25519.h"

// The build passes the key as 64 hexadecimal digits; see MIRVEL_RELEASE_PUBLIC_KEY.
#ifndef MIRVEL_RELEASE_PUBLIC_KEY_HEX
#error "MIRVEL_RELEASE_PUBLIC_KEY_HEX must name the release public key"
#endif

namespace mirvel {

std::string trusted_release_key(std::string_view hex) {
  std::string key = bytes_from_hex(hex).value_or(std::string());
  if (!ed25519_public_key_sound(key)) key.clear();
  return key;
}

std::string_view release_public_key() {
  // The configure step refuses such a key; a build that got one past it trusts no file.
  static const std::string key = trusted_release_key(MIRVEL_RELEASE_PUBLIC_KEY_HEX);
  static_assert(sizeof(MIRVEL_RELEASE_PUBLIC_KEY_HEX) == 2 * RELEASE_PUBLIC_KEY_SIZE + 1,
                "the release public key is 32 bytes");
  return key;
}

}  // namespace mirvel
