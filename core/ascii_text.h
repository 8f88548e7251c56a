#pragma once
// ASCII-only text rules of the wire formats (header names, host names, schemes): letter case
// folds only for A-Z, and blanks are spaces and tabs. Other bytes compare as they stand.

#include <string_view>

namespace mirvel {

char ascii_lower(char c);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// A pattern in which "*" matches any run of characters, letter case ignored (host names,
// addresses of a filter).
bool glob_matches_ignoring_ascii_case(std::string_view pattern, std::string_view text);

// Without leading spaces and tabs, and without trailing spaces, tabs and line breaks.
std::string_view trim_blanks(std::string_view text);

}  // namespace mirvel
