/*
 * Gives the Windows backend its Files, made by make_system_files from `paths`.
 */
#include "platform/backend_windows.h"
#include "platform/system_files.h"

namespace mirvel::platform {

std::unique_ptr<Files> windows_backend::make_files(const Paths& paths) { return make_system_files(paths); }

}  // namespace mirvel::platform
