#pragma once
// Clearing away the temporary files that writers killed between their write and their rename
// left beside the files a program owns. Each program does it at its start for its own files.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>

#include "platform/clock.h"
#include "platform/files.h"

namespace mirvel::platform {

// Younger than this a temporary file may be a live writer's (another process of the same
// program, or one that starts while this one does): a whole file is written in far less.
inline constexpr std::chrono::minutes kStaleReplacementAge{1};

// Removes every leftover of each target's replacements (file_replacement.h) last changed more
// than `min_age` before the wall clock's now. One changed later, or after now (a clock set back),
// stays. A folder that cannot be listed or a file that cannot be removed is passed over. Gives
// the number removed.
std::size_t remove_stale_replacements(Files& files, Clock& clock, std::span<const std::filesystem::path> targets,
                                      std::chrono::nanoseconds min_age = kStaleReplacementAge);

}  // namespace mirvel::platform
