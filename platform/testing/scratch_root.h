#pragma once
// A throw-away root for one test: a fresh folder, removed with the object, and the process
// environment a program started there would read, with MIRVEL_ROOT, the person's folders
// (XDG_CONFIG_HOME and HOME; Windows: APPDATA and USERPROFILE) and the temporary folder (TMPDIR;
// Windows: TMP and TEMP) all pointing into it. Nothing touches this process's own variables.

#include <filesystem>

#include "platform/process_environment.h"

namespace mirvel::platform {

class ScratchRoot {
public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path root() const { return dir_ / "root"; }      // MIRVEL_ROOT
  std::filesystem::path config() const { return dir_ / "cfg"; }     // XDG_CONFIG_HOME, APPDATA
  std::filesystem::path home() const { return dir_ / "home"; }      // HOME, USERPROFILE
  std::filesystem::path temp() const { return dir_ / "tmp"; }       // TMPDIR, TMP and TEMP

  const ProcessEnvironment& environment() const { return environment_; }

private:
  // The system's part: a fresh folder of its temporary space, and the variables that point
  // into the root.
  static std::filesystem::path make_folder();
  void set_variables();

  std::filesystem::path dir_;
  ProcessEnvironment environment_;
};

}  // namespace mirvel::platform
