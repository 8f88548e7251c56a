#include "platform/testing/scratch_root.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace mirvel::platform {

ScratchRoot::ScratchRoot() {
  char tmpl[] = "/tmp/mvt-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("no scratch folder");
  dir_ = tmpl;
  for (const char* sub : {"root", "cfg", "home", "tmp"}) std::filesystem::create_directories(dir_ / sub);
  environment_.set("MIRVEL_ROOT", root().string())
      .set("XDG_CONFIG_HOME", config().string())
      .set("HOME", home().string())
      .set("TMPDIR", temp().string());
}

ScratchRoot::~ScratchRoot() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace mirvel::platform
