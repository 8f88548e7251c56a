/*
 * Encodes through OpenSSL in a single call.
 */
#include <openssl/evp.h>

#include "platform/testing/system_base64.h"

namespace mirvel::platform::testing {

std::string system_base64(std::string_view bytes) {
  // Each started group of three bytes takes four characters, plus one for the NUL: 4 bytes need
  // 4*2+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace mirvel::platform::testing
