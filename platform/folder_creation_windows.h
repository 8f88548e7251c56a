#pragma once
// Folders made with the DACL asked for: a new folder would otherwise inherit the folder above's,
// which under C:\ProgramData lets every user add files.

#include <filesystem>

#include "core/result.h"
#include "platform/file_security_windows.h"

namespace mirvel::platform {

// Makes `dir` and its missing parents, each new one with `reach`'s protected DACL; folders that
// were there already are left as they are. Fails with the system's error.
Status create_folders(const std::filesystem::path& dir, Reach reach);

}  // namespace mirvel::platform
