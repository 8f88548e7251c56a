#pragma once
// A log file opened for appending only (Windows: a file handle opened with FILE_APPEND_DATA and
// shared for reading, writing and deletion). Every write lands at the file's current end, so
// a writer that still holds an older handle after the file was truncated never leaves a hole
// of zero bytes in front of the new content.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Move-only; the file is closed on destruction. One thread at a time; writes of separate
// handles to one file do not interleave within one `write` call's bytes on a local file.
class AppendFile {
public:
  // Creates `path` empty (truncating an existing file) and opens it for appending. The
  // descriptor is not inherited by child processes.
  static Result<AppendFile> create(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // The file's current length in bytes, as the file system reports it.
  Result<uint64_t> length() const;

  // Appends all of `bytes`, repeating partial and interrupted writes.
  Status write(std::string_view bytes);

private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace mirvel::platform
