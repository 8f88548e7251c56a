/*
 * Encodes through the Windows crypto API in two calls, one for the size and one for the text.
 */
#include <windows.h>

#include <wincrypt.h>

#include "platform/testing/system_base64.h"

namespace mirvel::platform::testing {

std::string system_base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD n = 0;
  // Without a buffer the call sets n to the size including the NUL: 5 for one byte.
  if (!::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &n)) return "<failed>";
  std::string out(n, '\0');
  if (!::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &n)) return "<failed>";
  out.resize(n);  // without the terminating NUL
  return out;
}

}  // namespace mirvel::platform::testing
