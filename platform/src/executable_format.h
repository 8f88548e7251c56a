#pragma once
// The bytes every executable of this platform begins with. Windows programs begin with "MZ";
// here programs are ELF files. Downloads and the self-update check for it before they trust a
// file as a program.

#include <string_view>

namespace mirvel::platform {

inline constexpr std::string_view kExecutableSignature{"\x7f" "ELF", 4};

inline bool has_executable_signature(std::string_view content) {
  return content.substr(0, kExecutableSignature.size()) == kExecutableSignature;
}

}  // namespace mirvel::platform
