#pragma once
// Taking in a file that someone else named, so that what was checked is what gets installed.
// Windows holds such a file against writing, renaming and deletion while it is checked and
// copied; here the file is read once, without following a final link, into a private staging
// file beside the target, and that staged copy is what is installed, by a rename.

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

inline constexpr std::string_view STAGING_PREFIX = ".staging-";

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

// A new file of ours in a folder, created exclusively and readable by its owner only until it
// is installed; removed when it is dropped without being installed. Its name begins with
// STAGING_PREFIX, so copies that a crash left behind can be found.
class StagingFile {
public:
  static Result<StagingFile> create(const std::filesystem::path& dir);
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&& other) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  Status write(std::string_view bytes);
  // Puts its content on disk and gives it mode 0755 (no set-id bits), so that once it is
  // renamed into place it is a whole program even after a crash.
  Status flush();
  // Renames it over `target` in one step (call flush first), and puts the rename on disk.
  Status install_as(const std::filesystem::path& target);
  const std::filesystem::path& path() const { return path_; }

private:
  StagingFile(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  OwnedFd fd_;
  std::filesystem::path path_;
};

}  // namespace mirvel::platform
