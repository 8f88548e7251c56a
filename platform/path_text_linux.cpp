/*
 * Copies the bytes both ways without checking that they form valid UTF-8.
 */
#include "platform/path_text.h"

namespace mirvel::platform {

std::string path_text(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path text_path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

}  // namespace mirvel::platform
