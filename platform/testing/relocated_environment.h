#pragma once
// The variables of a program whose every machine-wide and per-user path lies in one folder.

#include <filesystem>

#include "platform/process_environment.h"

namespace mirvel::platform::testing {

inline ProcessEnvironment relocated_environment(const std::filesystem::path& root) {
  ProcessEnvironment env;
  env.set("MIRVEL_ROOT", root.string())
      .set("TMPDIR", root.string())
      .set("HOME", root.string())
      .set("XDG_CONFIG_HOME", (root / "config").string())
      .set("TMP", root.string())
      .set("TEMP", root.string())
      .set("USERPROFILE", root.string())
      .set("APPDATA", (root / "config").string());
  return env;
}

}  // namespace mirvel::platform::testing
