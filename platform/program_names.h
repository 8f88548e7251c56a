#pragma once
// Whether a program's executable file name is a wanted one, as the system compares program
// names. Windows: its ordinal comparison ignoring case (the simple upper-case table its file
// systems use). Linux has no such rule and stands in with the name lower-cased by the full
// Unicode mapping, equal byte for byte to the wanted name, which callers give in lower case.
// The two agree on ASCII, Cyrillic and most scripts; they differ where lower- and upper-casing
// are not one-to-one (the Kelvin sign, "ẞ", the Greek sigmas) and on letters beyond 16 bits,
// which Windows' table leaves alone. Text that is not UTF-8 matches only the same bytes.

#include <string_view>

namespace mirvel::platform {

bool is_program_name(std::string_view name, std::string_view wanted);

}  // namespace mirvel::platform
