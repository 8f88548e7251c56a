#pragma once
// The backend's part of ed25519_public_key_sound (ed25519.h), made through the build's crypto
// library.

#include <string_view>

namespace mirvel {

// Whether the 32-byte `public_key` decodes to a point of the curve and L times that point is the
// neutral point. REQUIRES a key whose y is below p and at least 2^192: libgcrypt aborts the
// process on smaller coordinates.
bool ed25519_prime_order_point(std::string_view public_key);

}  // namespace mirvel
