#pragma once
// Whether a file's content begins as every program of this platform does (Windows programs
// with "MZ"). Downloads and the self-update check for it before they trust a file as a program.

#include <cstddef>
#include <string_view>

namespace mirvel::platform {

// How many leading bytes the check reads.
size_t executable_signature_size();

bool has_executable_signature(std::string_view content);

}  // namespace mirvel::platform
