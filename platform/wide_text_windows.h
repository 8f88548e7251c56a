#pragma once
// The Windows backend's text at the system's wide calls: the programs' strings are UTF-8, the
// system's are UTF-16.

#include <string>
#include <string_view>

namespace mirvel::platform {

// Malformed UTF-8 or lone surrogates become U+FFFD, as the system's own conversion does.
std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);

}  // namespace mirvel::platform
