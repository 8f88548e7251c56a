#pragma once
// Where the programs keep their files. On Linux:
//   machine data folder  /var/lib/mirvel          (Windows: C:\ProgramData\Mirvel)
//   run folder           /run/mirvel              (holds the service's socket)
//   per-user data folder $XDG_CONFIG_HOME/Mirvel  (Windows: %APPDATA%\Mirvel), default ~/.config/Mirvel
//   install folder       the folder of the running executable
//   temporary folder     $TMPDIR, default /tmp
// MIRVEL_ROOT, when set, relocates every machine-wide path under that folder, so tests never
// touch the real system. Safe from any thread; nothing is cached.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// The executable file suffix: ".exe" on Windows, none here. Applies to files on disk that the
// programs look for, start or list; texts and core configurations keep their own spelling.
std::string_view exe_suffix();

// `stem` with the platform's executable suffix, e.g. "xray" here, "xray.exe" on Windows.
std::string exe_file_name(std::string_view stem);

// An absolute machine-wide path, placed under MIRVEL_ROOT when that is set.
std::filesystem::path machine_path(std::string_view absolute);

std::filesystem::path machine_data_dir();
std::filesystem::path run_dir();
std::filesystem::path temp_dir();

// The per-user data folder: $XDG_CONFIG_HOME/Mirvel when XDG_CONFIG_HOME is absolute (the XDG
// rule ignores a relative one), else $HOME/.config/Mirvel. Without either the person has no
// folder of their own, and every per-user path fails with "нет переменной APPDATA" (the Windows
// program's own text) rather than falling back to a folder of the machine.
Result<std::filesystem::path> user_data_dir();

// A folder beside the per-user data folder, e.g. "mirvel-registry"; fails as user_data_dir does.
Result<std::filesystem::path> user_side_dir(std::string_view name);

// The service's local pipe (Windows: \\.\pipe\MirvelService): a Unix domain socket here, in the
// run folder, which only root can write.
std::filesystem::path service_pipe_path();

// The folder of the running executable. Fails only when the system cannot tell.
Result<std::filesystem::path> current_exe();
Result<std::filesystem::path> install_dir();

}  // namespace mirvel::platform
