#pragma once
// The names of a replacement's temporary files, for the backends' file_replacement files.

#include <cstdint>
#include <filesystem>

namespace mirvel::platform {

// "<name>.tmp." and `bits` as 16 hex digits, beside `target`: from random bits, nobody can plant
// a file at the next name, and writers of any process never share one.
std::filesystem::path replacement_temp_name(const std::filesystem::path& target, uint64_t bits);

}  // namespace mirvel::platform
