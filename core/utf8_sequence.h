#pragma once
// Byte-level UTF-8 steps for hot loops that meet non-ASCII bytes one sequence at a time.

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirvel {

// Length (2 to 4) of the well-formed UTF-8 sequence at s[0], a byte >= 0x80, or 0 when it is
// none: a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a
// sequence cut short by `avail`.
inline size_t utf8_sequence_length(const unsigned char* s, size_t avail) {
  unsigned char c = s[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    len = 2;
  } else if (c < 0xF0) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c < 0xF5) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (s[k] < 0x80 || s[k] > 0xBF) return 0;
  }
  return len;
}

// Decodes the code point at `i` and moves past it; -1 for an invalid sequence, which then
// covers its maximal ill-formed prefix.
inline int32_t next_code_point(std::string_view s, size_t& i) {
  int32_t c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c;
}

}  // namespace mirvel
