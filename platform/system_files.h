#pragma once
// This machine's files, as each backend's Env gives them: the backend's own functions behind the
// Files interface.

#include <memory>

#include "platform/files.h"
#include "platform/paths.h"

namespace mirvel::platform {

// `paths` outlives it.
std::unique_ptr<Files> make_system_files(const Paths& paths);

}  // namespace mirvel::platform
