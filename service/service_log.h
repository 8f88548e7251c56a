#pragma once
// The service's diagnostic lines on standard error, and, where nothing keeps a service's
// standard error (Windows' service manager gives it none), in a rotating file of the data
// folder as well. Each line is written whole, so lines from different threads never interleave.
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/env.h"

namespace mirvel::service {

inline constexpr std::string_view SERVICE_LOG_FILE = "service.log";
inline constexpr std::string_view SERVICE_PREV_LOG_FILE = "service.prev.log";
// The size from which service.log becomes service.prev.log, as the cores' logs are bounded.
inline constexpr uint64_t SERVICE_LOG_ROTATE_BYTES = 262144;

void log_line(std::string_view line);

// While it lives, every line also goes, stamped with the local time, to service.log in `dir`
// (owner-only, so administrators and the system account read it), through env's files and clock;
// a line the file refuses still reaches standard error. One at a time; env outlives it.
class ServiceLogFile {
public:
  ServiceLogFile(platform::Env& env, std::filesystem::path dir);
  ~ServiceLogFile();
  ServiceLogFile(const ServiceLogFile&) = delete;
  ServiceLogFile& operator=(const ServiceLogFile&) = delete;
};

}  // namespace mirvel::service
