#pragma once
// A log file opened for appending only (Windows: a file handle opened with FILE_APPEND_DATA and
// shared for reading, writing and deletion). Every write lands at the file's current end, so
// a writer that still holds an older handle after the file was truncated never leaves a hole
// of zero bytes in front of the new content. Made by Files::create_append_file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace mirvel::platform {

// What a backend's open file does; AppendFile forwards to it and destroys it to close the file.
class AppendFileBackend {
public:
  virtual ~AppendFileBackend() = default;
  virtual Result<uint64_t> length() const = 0;
  virtual Status write(std::string_view bytes) = 0;
};

// Move-only; the file is closed on destruction. One thread at a time; writes of separate
// handles to one file do not interleave within one `write` call's bytes on a local file.
class AppendFile {
public:
  explicit AppendFile(std::unique_ptr<AppendFileBackend> backend) : backend_(std::move(backend)) {}

  // The file's current length in bytes, as the file system reports it.
  Result<uint64_t> length() const { return backend_->length(); }

  // Appends all of `bytes`, repeating partial and interrupted writes.
  Status write(std::string_view bytes) { return backend_->write(bytes); }

private:
  std::unique_ptr<AppendFileBackend> backend_;
};

}  // namespace mirvel::platform
