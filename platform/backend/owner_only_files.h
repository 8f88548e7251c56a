#pragma once
// Folders that no other user can change: a privileged program's (Windows: the data folder's
// default ACL under C:\ProgramData, writable by the system account and administrators) and the
// person's own, which no other user can even read. This machine's, behind Files: the backends'
// own, callers above the platform use Env::files().

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Creates `dir` and its missing parents (mode 0755) and makes sure that it is a folder, not a
// link, owned by this process's user and writable by nobody else; group and other write bits
// of a folder it owns are taken away. A link in its place is refused with a text that says so,
// of kind access_denied (whatever it points to, nothing is written through it); otherwise fails
// with the system's error (EPERM for a folder of another user).
Status ensure_owner_only_dir(const std::filesystem::path& dir);

// Files::move_folder on this machine.
Status move_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and its missing parents with mode 0700, or narrows an existing `dir` of this
// user to 0700 (Windows: a folder under the profile, private to its user). Fails with the
// system's error: ENOTDIR for a file, EPERM for a folder of another user.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace mirvel::platform
