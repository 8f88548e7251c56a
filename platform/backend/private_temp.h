#pragma once
// This machine's temporary folder of the person and its partial files, behind Files (Windows: GetTempPathW). The folder
// is never the shared temporary folder itself, where another user could plant a link or swap a
// file. The backends' own: callers above the platform use Env::files().

#include <filesystem>

#include "core/result.h"
#include "platform/partial_file.h"
#include "platform/paths.h"

namespace mirvel::platform {

// The temporary folder of `paths` joined with "mirvel-<uid>". Only names the folder.
std::filesystem::path user_temp_dir(const Paths& paths);

// The folder for the person's temporary files: user_temp_dir(paths), made with mode 0700 when
// it is missing and narrowed to 0700 when it is this user's real folder (not a link). When it is
// another user's, a link or no folder, a private folder of this user's own under the temporary
// folder instead ("mirvel-<uid>-" and six random characters; one made earlier is used again).
// Fails with the system's error when no private folder can be had.
Result<std::filesystem::path> ensure_user_temp_dir(const Paths& paths);

// Files::create_partial_file on this machine. Fails with the system's error when the file cannot
// be created.
Result<PartialFile> create_partial_file(const std::filesystem::path& dir);

}  // namespace mirvel::platform
