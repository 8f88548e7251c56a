#pragma once
// Taking in a file that someone else named, so that what was checked is what gets installed.
// Windows holds such a file against writing, renaming and deletion while it is checked and
// copied; here the file is read once, without following a final link, into a replacement of
// the target (platform/file_replacement.h), and that copy is what is installed, by a rename.

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

// A file opened for reading without following a final symbolic link, never blocking on a FIFO,
// and required to be a regular file. Fails with the system's error (ELOOP for a link, EINVAL
// for anything but a regular file).
class SourceFile {
public:
  static Result<SourceFile> open(const std::filesystem::path& path);
  // Up to `n` bytes; 0 at the end. Retries interrupted reads.
  Result<size_t> read(char* buf, size_t n);

private:
  explicit SourceFile(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace mirvel::platform
