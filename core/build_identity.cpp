/*
 * Turns the two macros required from the build into functions, and joins program name and version
 * into one line, adding a note when the development-key macro is not zero.
 */
#include "core/build_identity.h"

// The build passes both; see the top CMakeLists.txt and cmake/release_key.cmake.
#if !defined(MIRVEL_BUILD_VERSION) || !defined(MIRVEL_BUILD_DEV_KEY)
#error "MIRVEL_BUILD_VERSION and MIRVEL_BUILD_DEV_KEY must describe the build"
#endif

namespace mirvel {

std::string_view build_version() { return MIRVEL_BUILD_VERSION; }

bool built_with_development_key() { return MIRVEL_BUILD_DEV_KEY != 0; }

std::string program_banner(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += build_version();
  if (built_with_development_key()) line += " (development release key, not for distribution)";
  return line;
}

}  // namespace mirvel
