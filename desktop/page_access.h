#pragma once
// The page's permissions for window "main": the shell's default operations of its core
// facilities, the open-file dialog, the HTTP facility limited to https on the API host, and the
// opener limited to https addresses. Nothing denied; the program's own commands are not listed.

#include <string_view>

#include "shell/access_list.h"

namespace mirvel::desktop {

shell::PageAccessList page_access_list(std::string_view api_host);

}  // namespace mirvel::desktop
