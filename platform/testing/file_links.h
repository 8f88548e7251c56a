#pragma once
// Symbolic links for the tests of code that must not follow them. Windows' own links are made
// through CreateSymbolicLinkW (the toolchain's std::filesystem makes none there), which wine
// answers without making one.

#include <filesystem>

namespace mirvel::platform::testing {

// A link at `link` to the file or folder `target` (which may be missing); false when the system
// makes none.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link);
// Whether `path` itself is a link.
bool is_link(const std::filesystem::path& path);

}  // namespace mirvel::platform::testing
