#pragma once
// Taking in a file that someone else named, so that what was checked is what gets installed.
// Windows holds such a file against writing, renaming and deletion while it is checked and
// copied; here the file is read once, without following a final link, into a replacement of
// the target (platform/file_replacement.h), and that copy is what is installed, by a rename.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/result.h"

namespace mirvel::platform {

// What a backend's open source file does; SourceFile forwards to it.
class SourceFileBackend {
public:
  virtual ~SourceFileBackend() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A file opened for reading without following a final symbolic link, never blocking on a FIFO,
// and required to be a regular file (Files::open_source_file). Fails with the system's error
// (ELOOP for a link, EINVAL for anything but a regular file). Move-only; one thread at a time.
class SourceFile {
public:
  explicit SourceFile(std::unique_ptr<SourceFileBackend> backend) : backend_(std::move(backend)) {}

  // Up to `n` bytes; 0 at the end. Retries interrupted reads.
  Result<size_t> read(char* buf, size_t n) { return backend_->read(buf, n); }

private:
  std::unique_ptr<SourceFileBackend> backend_;
};

}  // namespace mirvel::platform
