#include "core/release_signature.h"

// The build passes the key as 64 hexadecimal digits; see MIRVEL_RELEASE_PUBLIC_KEY.
#ifndef MIRVEL_RELEASE_PUBLIC_KEY_HEX
#error "MIRVEL_RELEASE_PUBLIC_KEY_HEX must name the release public key"
#endif

namespace mirvel {

std::string_view release_public_key() {
  static const std::string key = bytes_from_hex(MIRVEL_RELEASE_PUBLIC_KEY_HEX).value_or(std::string());
  static_assert(sizeof(MIRVEL_RELEASE_PUBLIC_KEY_HEX) == 2 * RELEASE_PUBLIC_KEY_SIZE + 1,
                "the release public key is 32 bytes");
  return key;
}

}  // namespace mirvel
