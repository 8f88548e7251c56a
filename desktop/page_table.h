#pragma once
// The embedded page the program is built with (generated at build time).

#include "shell/page_assets.h"

namespace mirvel::desktop {

const shell::PageAssetTable& page_assets();

}  // namespace mirvel::desktop
