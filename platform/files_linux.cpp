/*
 * Gives the Linux backend its Files, made by make_system_files from `paths`.
 */
#include "platform/backend_linux.h"
#include "platform/system_files.h"

namespace mirvel::platform {

std::unique_ptr<Files> linux_backend::make_files(const Paths& paths) { return make_system_files(paths); }

}  // namespace mirvel::platform
