#pragma once
// The person's own temporary folder, and files written there privately before they are given
// their final name (Windows: GetTempPathW and CreateFileW). The folder is never the shared
// temporary folder itself, where another user could plant a link or swap a file.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// TMPDIR (default /tmp) joined with "mirvel-<uid>". Only names the folder.
std::filesystem::path user_temp_dir();

// Makes user_temp_dir() with mode 0700 when it is missing. An existing one is used only when it
// is a real folder (not a link), owned by this user, with no group or other permission bits;
// anything else fails, with the system's error.
Status ensure_user_temp_dir();

// A new file with a unique name in a folder, readable, writable and runnable by its owner only,
// created without following links. It gets its final name only through commit(); destroyed
// before that, it is removed. Move-only; not for use from two threads at once.
class PartialFile {
public:
  // Fails with the system's error when the file cannot be created.
  static Result<PartialFile> create(const std::filesystem::path& dir);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  const std::filesystem::path& path() const { return path_; }

  // Appends all of `data`, or fails with the system's error.
  Status write(std::string_view data);

  // Closes the file; a failure here is a write failure.
  Status close();

  // Renames the closed file over `final_path` in one step (an older file there is replaced
  // whole). On failure the partial file is removed.
  Status commit(const std::filesystem::path& final_path);

private:
  PartialFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void discard();

  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace mirvel::platform
