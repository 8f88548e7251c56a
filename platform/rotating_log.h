#pragma once
// A log file kept in two generations: the current one and the previous one it becomes when it
// grows too large. Lines are appended with one write each, so lines of two processes never mix,
// and processes that log to one file at once take turns through a lock on the file itself: the
// size check and the rotation happen under it, so the log is rotated once per generation, never
// twice in a row by two processes that saw it large, and no line goes to a generation that is
// being replaced. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Appends `line` to `log` (created owner-only when absent; an existing one is narrowed to its
// owner). When `log` is larger than `rotate_above` bytes it is first renamed over `previous`,
// and the line starts a new `log`; a failed rotation leaves the line to the large file. Fails
// with the system's error when the line cannot be written.
Status append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                              uint64_t rotate_above, std::string_view line);

}  // namespace mirvel::platform
