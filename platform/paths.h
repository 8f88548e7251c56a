#pragma once
// Where the programs keep their files. On Linux:
//   machine data folder  /var/lib/mirvel          (Windows: C:\ProgramData\Mirvel)
//   run folder           /run/mirvel              (holds the service's socket)
//   per-user data folder $XDG_CONFIG_HOME/Mirvel  (Windows: %APPDATA%\Mirvel), default ~/.config/Mirvel
//   install folder       the folder of the running executable
//   temporary folder     $TMPDIR, default /tmp
// MIRVEL_ROOT, when set, relocates every machine-wide path under that folder, so tests never
// touch the real system. The variables are those the program read at its entry; nothing here
// reads the environment again. Safe from any thread.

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

class Paths {
public:
  virtual ~Paths() = default;

  // A machine-wide path as this system names it (e.g. "/etc/machine-id"), relocated as every
  // machine-wide path is.
  virtual std::filesystem::path machine_path(std::string_view absolute) const = 0;

  virtual std::filesystem::path machine_data_dir() const = 0;
  virtual std::filesystem::path run_dir() const = 0;
  virtual std::filesystem::path temp_dir() const = 0;

  // The per-user data folder: $XDG_CONFIG_HOME/Mirvel when XDG_CONFIG_HOME is absolute (the
  // XDG rule ignores a relative one), else $HOME/.config/Mirvel. Without either the person has
  // no folder of their own, and every per-user path fails with "нет переменной APPDATA" (the
  // Windows program's own text) rather than falling back to a folder of the machine.
  virtual Result<std::filesystem::path> user_data_dir() const = 0;

  // A folder beside the per-user data folder, e.g. "mirvel-registry"; fails as user_data_dir does.
  Result<std::filesystem::path> user_side_dir(std::string_view name) const;

  // The service's local pipe (Windows: \\.\pipe\MirvelService): a Unix domain socket here, in
  // the run folder, which only root can write.
  virtual std::filesystem::path service_pipe_path() const = 0;

  // The running executable, and its folder. Fail only when the system cannot tell.
  virtual Result<std::filesystem::path> current_exe() const = 0;
  Result<std::filesystem::path> install_dir() const;
};

}  // namespace mirvel::platform
