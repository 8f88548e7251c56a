#pragma once
// The desktop program's part of clearing away crash litter: the temporary files that writers of
// device.json and of the proxy stash, killed before their rename, left in the per-user data
// folder. Run once at start, before the page can write either.

#include <cstddef>

#include "platform/env.h"

namespace mirvel::desktop {

// Those of them old enough to be nobody's at work (platform/stale_replacements.h); nothing
// without a data folder. Gives how many went.
std::size_t remove_stale_temp_files(platform::Env& env);

}  // namespace mirvel::desktop
