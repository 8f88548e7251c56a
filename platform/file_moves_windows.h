#pragma once
// Renaming a finished file into place with MoveFileExW, written through to disk before it
// answers (Windows has no folder to flush).

#include <filesystem>

#include "core/result.h"

namespace mirvel::platform {

// Renames `from` to `to`, over an existing file (or link) there when `replace`; without it an
// existing `to` fails with ERROR_ALREADY_EXISTS. Where the file system allows, a target that
// readers hold open is replaced as on Linux; elsewhere (older systems, FAT, wine) the system
// refuses the rename while the target is open, and it is tried again for up to two seconds
// before the refusal is the answer. Fails with the system's error.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

}  // namespace mirvel::platform
