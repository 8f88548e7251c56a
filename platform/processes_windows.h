#pragma once
// The Windows calls behind Processes, for the backend's own files.

#include <cstdint>

namespace mirvel::platform {

uint32_t current_process_id();

}  // namespace mirvel::platform
