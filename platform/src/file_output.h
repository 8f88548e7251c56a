#pragma once
// Writing files with the modes and atomicity the programs rely on. Errors carry the system's
// message ("… (os error N)"). Safe from any thread.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Creates or truncates `path` and writes `data` whole, flushed to disk. The file ends up readable
// and writable by its owner only, also when it existed before with a wider mode.
Status write_owner_only_file(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path` (created when absent) with one write, so lines of two processes never
// mix within one call.
Status append_to_file(const std::filesystem::path& path, std::string_view data);

}  // namespace mirvel::platform
