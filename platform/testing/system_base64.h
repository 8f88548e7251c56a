#pragma once
// The system's own base64 encoder (Linux: OpenSSL's; Windows: CryptBinaryToString), as the
// oracle for the core's: RFC 4648's alphabet, with padding, in one line.

#include <string>
#include <string_view>

namespace mirvel::platform::testing {

std::string system_base64(std::string_view bytes);

}  // namespace mirvel::platform::testing
