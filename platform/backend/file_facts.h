#pragma once
// This machine's answers to what a path names, behind Files. The backends' own: callers above the
// platform use Env::files().

#include <filesystem>
#include <vector>

#include "core/result.h"
#include "platform/files.h"

namespace mirvel::platform {

// Files::file_facts and Files::list_folder, on this machine.
Result<FileFacts> file_facts(const std::filesystem::path& path);
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir);

}  // namespace mirvel::platform
