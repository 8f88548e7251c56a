#pragma once
// Data protection for the current user (CryptProtectData / CryptUnprotectData without entropy):
// a blob that only this user can turn back into the data. The programs reach it through Env.
//
// On Linux: AES-256-GCM with a random 256-bit key kept in a file that only the user can read
// ($XDG_CONFIG_HOME/mirvel-protect/user.key), created on the first protect. Each protect uses a
// fresh random 96-bit nonce. Blob: version byte 1, nonce (12), ciphertext, tag (16).
// Thread-safe.

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace mirvel::platform {

class DataProtection {
public:
  virtual ~DataProtection() = default;

  // CryptProtectData. Fails when the key cannot be made or read, or the cipher fails.
  virtual Result<std::vector<uint8_t>> protect(std::span<const uint8_t> data) = 0;

  // CryptUnprotectData. Fails on a short or unknown blob, a wrong key or a tampered blob, and
  // when there is no key (it never creates one).
  virtual Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) = 0;
};

}  // namespace mirvel::platform
