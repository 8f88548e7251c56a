#pragma once
// The file under a core's diagnostic log (core-diag.log, tunnel-diag.log) and its size limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/files.h"

namespace mirvel::service {

// A log found larger than DIAG_LOG_LIMIT - 1 bytes before a write is closed for the rest of
// the core run, so it ends at most one line above that.
inline constexpr uint64_t DIAG_LOG_LIMIT = 262144;

// An open log, or none when creating it failed or the limit closed it.
using DiagLog = std::optional<platform::AppendFile>;

// Creates `path` empty and opened for appending; none when that fails.
DiagLog create_diag_log(platform::Files& files, const std::filesystem::path& path);

// Appends `text` and a line feed unless the log is gone. A log whose length is past the limit
// is closed instead and stays closed; a length that cannot be read does not stop the write.
// Write errors are ignored.
void write_diag_line(DiagLog& log, std::string_view text);

}  // namespace mirvel::service
