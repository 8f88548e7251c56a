#include "core/unicode_text.h"

#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "core/utf8_sequence.h"

namespace mirvel {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The code point that ends just before `end`, and where it starts; -1 when invalid.
int32_t prev_code_point(std::string_view s, size_t& end) {
  int32_t c;
  int32_t pos = static_cast<int32_t>(end);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  end = static_cast<size_t>(pos);
  return c;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    int32_t c = next_code_point(text, next);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end;
    int32_t c = prev_code_point(text, start);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_code_point(text, i) < 0) return false;
  }
  return true;
}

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

namespace mirvel {

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    size_t at = i;
    if (next_code_point(text, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

}  // namespace mirvel
