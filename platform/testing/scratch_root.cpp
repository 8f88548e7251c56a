/*
 * Builds the folder tree before setting the variables that point into it, and removes it all at
 * destruction.
 */
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {

ScratchRoot::ScratchRoot() : dir_(make_folder()) {
  for (const char* sub : {"root", "cfg", "home", "tmp"}) std::filesystem::create_directories(dir_ / sub);
  set_variables();
}

ScratchRoot::~ScratchRoot() {
  // Taking an error code keeps a failed removal from throwing in the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace mirvel::platform
