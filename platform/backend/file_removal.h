#pragma once
// Removing one file of this machine's, behind Files. The backends' own: callers above the
// platform use Env::files().

#include <filesystem>

#include "core/result.h"

namespace mirvel::platform {

// Removes the file (or link) `path` itself; a folder is refused. Fails with the system's error.
Status remove_file(const std::filesystem::path& path);

}  // namespace mirvel::platform
