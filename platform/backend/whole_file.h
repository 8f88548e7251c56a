#pragma once
// This machine's whole-file reads and writes, behind Files. Descriptors are never inherited by
// child processes. The backends' own: callers above the platform use Env::files().

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// The file's bytes, unchanged. Fails with the system error when it cannot be opened or read.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `bytes` into it. On failure the file may hold a
// part of them.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirvel::platform
