#pragma once
// Setting when a file was last changed, for the tests of code that goes by that time.

#include <chrono>
#include <filesystem>

namespace mirvel::platform::testing {

// Sets the last change of `path` itself (a link's own, never its target's) to `at`; false when
// the system refuses.
bool set_last_write_time(const std::filesystem::path& path, std::chrono::system_clock::time_point at);

}  // namespace mirvel::platform::testing
