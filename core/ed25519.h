#pragma once
// Ed25519 (RFC 8032) for the release signatures: OpenSSL on Linux; libgcrypt on Windows, whose
// BCrypt has none. Private keys are PEM (PKCS #8), the form `openssl genpkey` writes.
// Every function is safe from several threads.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel {

inline constexpr size_t ED25519_PUBLIC_KEY_SIZE = 32;
inline constexpr size_t ED25519_SIGNATURE_SIZE = 64;

struct Ed25519KeyPair {
  std::string private_pem;
  std::string public_key;  // 32 raw bytes
};

// A fresh key pair from the system's random source.
Result<Ed25519KeyPair> ed25519_generate_key_pair();

// The 32 raw public bytes of a private key in PEM form.
Result<std::string> ed25519_public_key_of(std::string_view private_pem);

// The 64-byte signature of `message`.
Result<std::string> ed25519_sign(std::string_view private_pem, std::string_view message);

// True when `signature` of `message` is confirmed by the 32-byte `public_key`, and both pass
// ed25519_verifiable.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Whether `public_key` is the canonical encoding (y below p, no sign on x = 0) of a point of
// the prime-order subgroup other than the neutral point. Under any other key (one of the 8
// points of small order, or a point with a small-order part) signatures can be made without the
// private key, so a key that fails here is never trusted.
bool ed25519_public_key_sound(std::string_view public_key);

// The checks each backend makes before its library's verification, so that one file is told
// alike on every build:
// - a key that passes ed25519_public_key_sound;
// - a 32-byte key whose y is at least 2^192 and not p - 1. libgcrypt 1.10 aborts the process
//   on a coordinate below 2^192 (a key made from a seed has one only by a 2^-63 chance); the
//   neutral point (y = 1), under which one forged signature fits every message, and the point
//   of order 2 (y = p - 1, x = 0) are among the keys refused. A key crafted with a short x
//   still aborts libgcrypt: only the build's own key is ever given here outside tests.
// - a 64-byte signature whose S, read little-endian, is below the group order L (RFC 8032,
//   5.1.7); some libraries take S + L for S.
bool ed25519_verifiable(std::string_view public_key, std::string_view signature);

}  // namespace mirvel
