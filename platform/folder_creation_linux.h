#pragma once
// Folders made with the mode asked for, whatever the process's umask: a umask of 000 or 002
// would otherwise leave a new folder writable by others, and a folder this call made is ours to
// set exactly.

#include <sys/types.h>

#include <filesystem>

#include "core/result.h"

namespace mirvel::platform {

// Makes `dir` and its missing parents, each new one with exactly `mode`; folders that were
// there already are left as they are. Fails with the system's error.
Status create_folders(const std::filesystem::path& dir, mode_t mode);

}  // namespace mirvel::platform
