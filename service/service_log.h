#pragma once
// The service's diagnostic lines on standard error. Each line is written whole, so lines from
// different threads never interleave. Thread-safe.

#include <string_view>

namespace mirvel::service {

void log_line(std::string_view line);

}  // namespace mirvel::service
