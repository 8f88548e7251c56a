/*
 * Trims, checks and repairs UTF-8 text by stepping through it one code point at a time. Forward
 * steps use next_code_point, which moves past at least one byte even on invalid input, so the
 * loops come to an end. Only trimming also walks backwards, through prev_code_point.
 */
#include "core/unicode_text.h"

#include <vector>

#include "core/utf8_sequence.h"

namespace mirvel {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // These 11 code points and the 14 listed above make up the 25.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The code point that ends just before `end`, and where it starts; -1 when invalid.
// Decodes forward from each start a sequence could have (ICU's U8_PREV needs its library).
int32_t prev_code_point(std::string_view s, size_t& end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t start = end - len;
    // A continuation byte cannot start a sequence, so look one byte further back, up to four bytes
    // in all.
    if (len < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    size_t next = start;
    int32_t c = next_code_point(s, next);
    // The sequence must end exactly at `end`. In "a" followed by 0x80, decoding from "a" stops one
    // byte short, so the stray byte is invalid.
    if (c < 0 || next != end) break;
    end = start;
    return c;
  }
  if (end > 0) --end;
  return -1;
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
  // Stopping at `begin` makes a text of nothing but white space come out empty. The result is a
  // view into the caller's text.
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
      // One mark stands for a whole ill-formed prefix: E2 82 41 becomes U+FFFD and "A". The output
      // can outgrow the reserved size, as one bad byte turns into three.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

}  // namespace mirvel
