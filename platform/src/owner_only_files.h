#pragma once
// Files of a privileged program in a folder that no other user can change (Windows: the data
// folder's default ACL under C:\ProgramData, writable by the system account and administrators).

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Creates `dir` and its missing parents (mode 0755) and makes sure that it is a folder, not a
// link, owned by this process's user and writable by nobody else; group and other write bits
// of a folder it owns are taken away. Fails with the system's error otherwise (EPERM for a
// folder of another user or a link).
Status ensure_owner_only_dir(const std::filesystem::path& dir);

// Replaces `path` with a file holding exactly `bytes`: written to `path` + ".tmp" in the same
// folder, then renamed over `path`, so a reader never sees half a file. Links are not followed.
// Fails with the system's error; the temporary file is removed then.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirvel::platform
