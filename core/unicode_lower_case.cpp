// The one part of the Unicode text facilities that needs ICU's library, not only its macros.

#include <unicode/ustring.h>

#include <vector>

#include "core/unicode_text.h"
#include "core/utf8_sequence.h"

namespace mirvel {

namespace {

// Lower-cases one valid UTF-8 run through ICU.
void lower_valid_run(std::string_view run, std::string& out) {
  if (run.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> utf16(run.size() + 1);
  int32_t n16 = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &n16, run.data(),
                static_cast<int32_t>(run.size()), &status);
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  // Full mappings can grow a text up to three times.
  std::vector<UChar> lower(static_cast<size_t>(n16) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t nl = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), n16,
                            "", &status);
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  std::vector<char> utf8(static_cast<size_t>(nl) * 3 + 1);
  int32_t n8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &n8, lower.data(), nl, &status);
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  out.append(utf8.data(), static_cast<size_t>(n8));
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : text) out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    return out;
  }
  size_t run_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    if (next_code_point(text, i) < 0) {
      lower_valid_run(text.substr(run_start, at - run_start), out);
      out.append(text.substr(at, i - at));
      run_start = i;
    }
  }
  lower_valid_run(text.substr(run_start), out);
  return out;
}

}  // namespace mirvel
