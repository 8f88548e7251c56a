// The text conversions of registry values. Not Linux-specific: a Windows backend uses them too.

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "platform/registry.h"

namespace mirvel::platform {

namespace {

// Low byte first, on any processor: the unit 0x0416 is stored as 16 04.
void put_unit(std::vector<uint8_t>& out, uint16_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

void put_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  // The macro checks neither room nor validity. Four bytes hold any code point, and the caller has
  // already replaced lone surrogates.
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::vector<uint8_t> reg_sz_data(std::string_view utf8) {
  std::vector<uint8_t> out;
  // A UTF-8 byte yields at most one 16-bit unit, so two bytes for each and two for the NUL are
  // enough.
  out.reserve(utf8.size() * 2 + 2);
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t len = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT gives a negative number for a malformed sequence.
    if (c < 0) c = 0xFFFD;
    if (c <= 0xFFFF) {
      put_unit(out, static_cast<uint16_t>(c));
    } else {
      // Code points above 0xFFFF need a surrogate pair: U+1F600 becomes D83D DE00.
      put_unit(out, U16_LEAD(c));
      put_unit(out, U16_TRAIL(c));
    }
  }
  put_unit(out, 0);
  return out;
}

std::string reg_sz_text(std::span<const uint8_t> data) {
  // An odd last byte is dropped: 7 bytes make 3 units, and 2 after the terminator is taken off.
  size_t units = data.size() / 2;
  if (data.size() >= 2) --units;  // the terminating NUL, whatever it holds
  std::vector<UChar> u16(units);
  for (size_t k = 0; k < units; ++k) {
    u16[k] = static_cast<UChar>(data[2 * k] | (data[2 * k + 1] << 8));
  }
  std::string out;
  out.reserve(units);
  int32_t len = static_cast<int32_t>(units);
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U16_NEXT(u16.data(), i, len, c);
    // U16_NEXT joins proper pairs, so a surrogate still seen here had no partner.
    if (U_IS_SURROGATE(c)) c = 0xFFFD;
    put_utf8(out, c);
  }
  return out;
}

}  // namespace mirvel::platform
