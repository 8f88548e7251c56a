#pragma once
// This machine's log files opened for appending, behind Files. The backends' own: callers above
// the platform use Env::files().

#include <filesystem>

#include "core/result.h"
#include "platform/append_file.h"

namespace mirvel::platform {

// Files::create_append_file on this machine: creates `path` empty (truncating an existing file)
// and opens it for appending. Fails with the system's error.
Result<AppendFile> create_append_file(const std::filesystem::path& path);

}  // namespace mirvel::platform
