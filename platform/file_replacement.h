#pragma once
// Replacing a file whole (Windows: a new file beside it, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). The new content goes to a temporary file
// of this writer's own beside the target, created exclusively and never through a link, written
// in full and flushed to disk, and only then renamed over the target. A reader therefore sees the
// old file or the new one, never a missing or half-written one, and of several writers at once
// the last rename wins. Safe from any thread and any number of processes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

// A temporary file of a replacement that has not ended: its writer is still at work, or was
// killed between its write and its rename.
struct ReplacementLeftover {
  std::filesystem::path path;
  std::chrono::system_clock::time_point written;  // its last change, by the wall clock
};

// What a backend's replacement does; FileReplacement forwards to it. Destroyed before a
// commit, it removes its temporary file.
class FileReplacementBackend {
public:
  virtual ~FileReplacementBackend() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status finish() = 0;
  virtual Status commit() = 0;
  virtual Status commit_if_absent() = 0;
};

// A next version of one file, made by Files::begin_replacement. Move-only; one thread at a time.
// Dropped before commit(), the temporary file is removed and the target keeps what it held.
class FileReplacement {
public:
  explicit FileReplacement(std::unique_ptr<FileReplacementBackend> backend) : backend_(std::move(backend)) {}

  // Appends all of `bytes` to the temporary file.
  Status write(std::string_view bytes) { return backend_->write(bytes); }

  // Flushes the temporary file to disk and closes it; its failure is a write failure. commit()
  // does this itself when it was not done.
  Status finish() { return backend_->finish(); }

  // Renames the temporary file over the target (a link at the target is replaced, not followed)
  // and flushes the folder. On failure the temporary file is removed.
  Status commit() { return backend_->commit(); }

  // Like commit(), but only when the target does not exist: EEXIST otherwise, and the existing
  // file is kept. Of several writers at once exactly one succeeds.
  Status commit_if_absent() { return backend_->commit_if_absent(); }

private:
  std::unique_ptr<FileReplacementBackend> backend_;
};

}  // namespace mirvel::platform
