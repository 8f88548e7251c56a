#pragma once
// The test doubles of the proxy cores: where they are installed, what they record, and how many
// times a core was started.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "service/core_programs.h"

namespace mirvel::service::testing {

// Copies the cores' test doubles into `install` under the names the service starts.
inline void install_core_doubles(const std::filesystem::path& install) {
  namespace fs = std::filesystem;
  const fs::path bin(MIRVEL_TEST_BIN_DIR);
  fs::copy_file(bin / "fake-xray", install / xray_file_name(), fs::copy_options::overwrite_existing);
  fs::copy_file(bin / "fake-sing-box", install / singbox_file_name(), fs::copy_options::overwrite_existing);
}

// The cores' test doubles are started with this process's environment: they record into
// `root`/records and run no script. Call before any thread starts.
inline void set_core_double_variables(const std::filesystem::path& root) {
  ::setenv("MIRVEL_FAKE_CORE_RECORDS", (root / "records").c_str(), 1);
  ::unsetenv("MIRVEL_FAKE_XRAY_SCRIPT");
  ::unsetenv("MIRVEL_FAKE_SING_BOX_SCRIPT");
}

// How many times xray was started: each start records its configuration as xray-N.config.
inline int xray_starts(const std::filesystem::path& records) {
  int n = 0;
  while (std::filesystem::exists(records / ("xray-" + std::to_string(n + 1) + ".config"))) ++n;
  return n;
}

}  // namespace mirvel::service::testing
