#pragma once
// Unicode's case data for the lower-casing, generated at build time from the Unicode Character
// Database (cmake/unicode_case_table.cmake), so every build maps text with the same table.

#include <cstdint>
#include <span>

namespace mirvel::unicode_case {

struct Mapping {
  char32_t from;
  uint8_t length;  // 1 to 3
  char32_t to[3];
};

struct Range {
  char32_t first, last;  // both included
};

// Each table is sorted by code point.
extern const std::span<const Mapping> lower;              // full mappings under no condition
extern const std::span<const Mapping> final_sigma_lower;  // those under the Final_Sigma condition
extern const std::span<const Range> cased;
extern const std::span<const Range> case_ignorable;

}  // namespace mirvel::unicode_case
