#pragma once
// Replacing a file whole (Windows: a new file beside it, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). The new content goes to a temporary file
// of this writer's own beside the target, created exclusively and never through a link, written
// in full and flushed to disk, and only then renamed over the target. A reader therefore sees the
// old file or the new one, never a missing or half-written one, and of several writers at once
// the last rename wins. Safe from any thread and any number of processes.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Who may read the file once it is in place. Every file is writable by its owner only.
enum class FileAccess {
  owner_only,       // the person's own files: device records, stashes, keys
  readable_by_all,  // a service's files that other users' programs may read
  executable,       // an installed program: anyone may read and run it (no set-id bits)
};

// What the names of `target`'s temporary files begin with ("<name>.tmp."), so that the ones a
// crash left behind can be found.
std::string replacement_temp_prefix(const std::filesystem::path& target);

// A next version of one file. Move-only; one thread at a time. Dropped before commit(), the
// temporary file is removed and the target keeps what it held.
class FileReplacement {
public:
  // Creates the temporary file in the target's folder. Fails with the system's error.
  static Result<FileReplacement> begin(const std::filesystem::path& target, FileAccess access);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Appends all of `bytes` to the temporary file.
  Status write(std::string_view bytes);

  // Flushes the temporary file to disk and closes it; its failure is a write failure. commit()
  // does this itself when it was not done.
  Status finish();

  // Renames the temporary file over the target (a link at the target is replaced, not followed)
  // and flushes the folder. On failure the temporary file is removed.
  Status commit();

  // Like commit(), but only when the target does not exist: EEXIST otherwise, and the existing
  // file is kept. Of several writers at once exactly one succeeds.
  Status commit_if_absent();

private:
  FileReplacement(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool done_ = false;  // renamed or removed
};

// begin, write and commit in one: `target` holds exactly `bytes` afterwards, or keeps its old
// content and the error is the system's.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, FileAccess access);

// Renames `from` over `to` in one step and flushes the folder: the rename of a finished file,
// e.g. a log becoming its previous generation. Fails with the system's error.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mirvel::platform
