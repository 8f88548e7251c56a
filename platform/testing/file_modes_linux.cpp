/*
 * Reads and sets POSIX modes directly, comparing all twelve permission bits exactly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/testing/file_modes.h"

namespace mirvel::platform::testing {

namespace {

// Uses lstat, so a link answers for itself. On failure the answer is 010000, a bit outside the
// 07777 mask, so it equals no real mode and prints as "10000".
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 010000;
}

}  // namespace

bool has_mode(const std::filesystem::path& path, unsigned mode) { return mode_of(path) == mode; }

std::string access_text(const std::filesystem::path& path) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode_of(path));
  return text;
}

bool set_mode(const std::filesystem::path& path, unsigned mode) { return ::chmod(path.c_str(), mode) == 0; }

unsigned set_umask(unsigned mask) { return ::umask(mask); }

std::string own_user_id() { return std::to_string(::getuid()); }

}  // namespace mirvel::platform::testing
