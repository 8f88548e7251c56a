/*
 * Forwards to the backend's whole-file helpers; a read turns any error, not only a missing file,
 * into the caller's fallback text.
 */
#include "platform/testing/read_file.h"

#include "platform/backend/whole_file.h"

namespace mirvel::platform::testing {

std::string read_file(const std::filesystem::path& path, std::string_view if_missing) {
  auto text = read_whole_file(path);
  return text.ok() ? *text : std::string(if_missing);
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole_file(path, bytes);
}

}  // namespace mirvel::platform::testing
