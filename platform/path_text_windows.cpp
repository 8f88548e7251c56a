/*
 * Converts between UTF-8 and a path's native wide text directly, bypassing the ANSI conversions.
 */
#include "platform/path_text.h"

#include "platform/wide_text_windows.h"

namespace mirvel::platform {

std::string path_text(const std::filesystem::path& path) { return utf8_text(path.native()); }

std::filesystem::path text_path(std::string_view utf8) { return std::filesystem::path(wide_text(utf8)); }

}  // namespace mirvel::platform
