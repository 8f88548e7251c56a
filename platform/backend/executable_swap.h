#pragma once
// Putting a new executable where one that may be running lies, keeping the old one under a
// backup name beside it. Linux replaces a running program's file with one rename, so the old file
// first gets the backup name as a second link, and the path names a whole program at every
// moment. Windows refuses to replace or delete a running program's file but lets it be renamed:
// the old file is renamed to the backup name, and the path names no file until the new one is
// put there (a missing executable that the next start of the service puts back).
// This machine's, behind Files: the backends' own, callers above the platform use Env::files().

#include <filesystem>

#include "core/result.h"

namespace mirvel::platform {

// Gives the installed `exe` the name `backup` (which must not exist); `exe` may then be replaced.
// Fails with the system's error.
Status set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup);

// Undoes set_executable_aside after the new file could not be put in place. Fails with the
// system's error; the caller has nothing left to do about it.
Status take_executable_back(const std::filesystem::path& exe, const std::filesystem::path& backup);

}  // namespace mirvel::platform
