#pragma once
// Unicode-aware text helpers; none of them is limited to ASCII.

#include <string>
#include <string_view>

namespace mirvel {

// True for the 25 code points with the White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends of a UTF-8 text. Invalid UTF-8 is kept as it is.
std::string_view trim_unicode(std::string_view text);

// Full Unicode lower-case mapping in the root locale (so "İ" becomes "i̇", not "i").
// Invalid UTF-8 sequences are passed through unchanged.
std::string to_lower_unicode(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace mirvel

namespace mirvel {

// `text` with each invalid UTF-8 sequence replaced by U+FFFD, for printing outside input.
std::string utf8_lossy(std::string_view text);

}  // namespace mirvel
