#pragma once
// This machine's replacements of whole files, behind Files (Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). The backends' own: callers above the
// platform use Env::files().

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/file_replacement.h"

namespace mirvel::platform {

// Files::begin_replacement on this machine: creates the temporary file in the target's folder.
// Fails with the system's error.
Result<FileReplacement> begin_file_replacement(const std::filesystem::path& target, FileAccess access);

// The regular files in `target`'s folder named as its temporary files ("<name>.tmp." and 16 hex
// digits), on this machine; none when the folder is missing. Links and folders are never
// listed. Fails with the system's error.
Result<std::vector<ReplacementLeftover>> replacement_leftovers(const std::filesystem::path& target);

// begin, write and commit in one, on this machine (replace_file of files.h does it through an
// Env): `target` holds exactly `bytes` afterwards, or keeps its old content and the error is the
// system's.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, FileAccess access);

// Renames `from` over `to` in one step and flushes the folder, on this machine: the rename of a
// finished file, e.g. a log becoming its previous generation. Fails with the system's error.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mirvel::platform
