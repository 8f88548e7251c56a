#pragma once
// Test helpers shared by the desktop back end's tests: a relocated root and small file helpers.

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/scratch_root.h"
#include "platform/testing/read_file.h"

namespace mirvel::desktop {

using platform::ScratchRoot;

inline std::string slurp(const std::filesystem::path& p) { return platform::testing::read_file(p, ""); }

inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline unsigned file_mode(const std::filesystem::path& p) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(p, ec);
  return ec ? 0 : static_cast<unsigned>(st.permissions() & std::filesystem::perms::all);
}

}  // namespace mirvel::desktop
