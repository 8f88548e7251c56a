#pragma once
// Paths as the programs' UTF-8 text, and back. std::filesystem's narrow strings are the ANSI
// code page on Windows, which cannot hold every name (a Cyrillic folder on a Western system);
// these are UTF-8 on both systems. Linux paths are bytes and pass unchanged; on Windows what one
// side cannot carry (a lone surrogate, a malformed sequence) becomes U+FFFD.

#include <filesystem>
#include <string>
#include <string_view>

namespace mirvel::platform {

std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(std::string_view utf8);

}  // namespace mirvel::platform
