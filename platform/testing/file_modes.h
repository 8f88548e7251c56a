#pragma once
// Who may reach a file or folder, for the tests of the files that the platform makes, in the
// terms of a POSIX mode. Linux compares the mode itself; Windows reads the DACL back and
// compares what the mode means: with no group or other bits only this user, the system account
// and administrators are let in; with read bits every user may read; with write bits every user
// may write.

#include <filesystem>
#include <string>

namespace mirvel::platform::testing {

// Whether `path` itself (not what a link at it points to) is reachable as `mode` says.
bool has_mode(const std::filesystem::path& path, unsigned mode);
// What `path`'s access is, for a failing check's message.
std::string access_text(const std::filesystem::path& path);
// Gives `path` what `mode` means, e.g. to widen a folder the code under test must narrow.
bool set_mode(const std::filesystem::path& path, unsigned mode);
// Sets the process's umask and answers the one before (Linux: a lax umask must not widen what
// the code sets); Windows has none, and answers 0.
unsigned set_umask(unsigned mask);
// How the system names this process's user in its file ownership: the uid, or the SID string.
std::string own_user_id();

}  // namespace mirvel::platform::testing
