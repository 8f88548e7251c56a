/*
 * Builds an Error from a system code, and reads the code back from the text ending its chain's
 * last message.
 */
#include "platform/os_error.h"

#include <string_view>

namespace mirvel::platform {

Error os_error(int code) { return Error(os_error_text(code), os_error_kind(code)); }

int os_error_code(const Error& e) {
  if (e.chain().empty()) return 0;
  std::string_view text = e.chain().back();
  constexpr std::string_view kMark = " (os error ";
  size_t at = text.rfind(kMark);
  if (at == std::string_view::npos || !text.ends_with(')')) return 0;
  int code = 0;
  for (char c : text.substr(at + kMark.size(), text.size() - at - kMark.size() - 1)) {
    // Tested before multiplying, so code never exceeds 1000009 and cannot overflow an int.
    if (c < '0' || c > '9' || code > 100000) return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace mirvel::platform
