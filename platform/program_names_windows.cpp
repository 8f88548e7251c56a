#include <windows.h>

#include <climits>

#include "core/unicode_text.h"
#include "platform/program_names.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

bool is_program_name(std::string_view name, std::string_view wanted) {
  // The conversion would make every malformed sequence U+FFFD, and so two different names one.
  if (!is_valid_utf8(name) || !is_valid_utf8(wanted)) return name == wanted;
  const std::wstring a = wide_text(name), b = wide_text(wanted);
  if (a.size() > INT_MAX || b.size() > INT_MAX) return false;
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace mirvel::platform
