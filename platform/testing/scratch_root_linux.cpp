/*
 * Makes the scratch folder with mkdtemp and points the Linux variables into it.
 */
#include <stdlib.h>

#include <stdexcept>

#include "platform/testing/scratch_root.h"

namespace mirvel::platform {

std::filesystem::path ScratchRoot::make_folder() {
  char tmpl[] = "/tmp/mvt-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("no scratch folder");
  return tmpl;
}

void ScratchRoot::set_variables() {
  environment_.set("MIRVEL_ROOT", root().string())
      .set("XDG_CONFIG_HOME", config().string())
      .set("HOME", home().string())
      .set("TMPDIR", temp().string());
}

}  // namespace mirvel::platform
