#pragma once
// The service's data folder, taken before anything is written to it. Any local account may make
// C:\ProgramData\Mirvel before the service first runs, and the service writes only into a folder
// of its own; left there, such a folder would keep tunnel mode, the statistics and the log from
// working until an administrator removed it.

#include <optional>
#include <string>

#include "core/result.h"
#include "platform/env.h"

namespace mirvel::service {

// Makes the machine's data folder the service's own (Files::ensure_owner_only_dir). One that is
// there but not the service's to keep (another account's folder, or a link in its place) is
// moved aside whole, under its name followed by ".foreign-" and the local time
// ("Mirvel.foreign-20261218-041503", then "-2" and on when that name is taken), and the folder
// is made anew. Gives the line for the log when one was moved, nothing when none had to be, or
// the error that leaves the folder unusable.
Result<std::optional<std::string>> claim_data_folder(platform::Env& env);

}  // namespace mirvel::service
