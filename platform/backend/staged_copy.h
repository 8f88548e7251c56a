#pragma once
// This machine's files that someone else named, opened for reading, behind Files. The backends'
// own: callers above the platform use Env::files().

#include <filesystem>

#include "core/result.h"
#include "platform/staged_copy.h"

namespace mirvel::platform {

// Files::open_source_file on this machine.
Result<SourceFile> open_source_file(const std::filesystem::path& path);

}  // namespace mirvel::platform
