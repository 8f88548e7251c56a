#pragma once
// A file's bytes for a test's assertion.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/whole_file.h"

namespace mirvel::platform::testing {

// `if_missing` when the file cannot be read; the default makes a comparison with expected bytes
// fail readably.
inline std::string read_file(const std::filesystem::path& path, std::string_view if_missing = "<missing>") {
  auto text = read_whole_file(path);
  return text.ok() ? *text : std::string(if_missing);
}

}  // namespace mirvel::platform::testing
