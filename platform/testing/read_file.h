#pragma once
// A file's bytes for a test's assertion, and a fixture's file written whole, on this machine's
// files without an Env.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform::testing {

// `if_missing` when the file cannot be read; the default makes a comparison with expected bytes
// fail readably.
std::string read_file(const std::filesystem::path& path, std::string_view if_missing = "<missing>");

// Creates or truncates `path` with exactly `bytes`, or fails with the system's error.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirvel::platform::testing
