#pragma once

#include <cstdint>

namespace mirvel {

// The largest update executable the desktop program downloads and the service digests (200 MiB).
inline constexpr std::uint64_t UPDATE_FILE_LIMIT = 209'715'200;

}  // namespace mirvel
