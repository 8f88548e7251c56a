#pragma once
// The file system as the programs use it, reached through Env::files(). The handles it makes
// and their rules are in their own headers (append_file.h, file_replacement.h, private_temp.h,
// staged_copy.h). Every failure is the system's error ("... (os error N)": os_error_code() reads
// N) unless a call says otherwise. Descriptors are never inherited by child processes.
//
// Thread-safe; each handle it gives is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/append_file.h"
#include "platform/file_replacement.h"
#include "platform/private_temp.h"
#include "platform/staged_copy.h"

namespace mirvel::platform {

class Files {
public:
  virtual ~Files() = default;

  // The file's bytes, unchanged.
  virtual Result<std::string> read_whole_file(const std::filesystem::path& path) = 0;
  // Creates or truncates `path` and writes all of `bytes` into it. On failure the file may hold
  // a part of them.
  virtual Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) = 0;

  // Creates `path` empty (truncating an existing file) and opens it for appending.
  virtual Result<AppendFile> create_append_file(const std::filesystem::path& path) = 0;

  // Starts a next version of `target`: a temporary file of its own in the target's folder.
  virtual Result<FileReplacement> begin_replacement(const std::filesystem::path& target,
                                                    FileAccess access) = 0;
  // Renames `from` over `to` in one step and flushes the folder: the rename of a finished file,
  // e.g. a log becoming its previous generation.
  virtual Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;

  // replacement_leftovers of file_replacement.h.
  virtual Result<std::vector<ReplacementLeftover>> replacement_leftovers(const std::filesystem::path& target) = 0;
  // Removes the file (or link) `path` itself; a folder is refused.
  virtual Status remove_file(const std::filesystem::path& path) = 0;

  // ensure_owner_only_dir and ensure_private_dir of owner_only_files.h.
  virtual Status ensure_owner_only_dir(const std::filesystem::path& dir) = 0;
  virtual Status ensure_private_dir(const std::filesystem::path& dir) = 0;

  // ensure_user_temp_dir of private_temp.h, and a new private file in `dir`.
  virtual Result<std::filesystem::path> ensure_user_temp_dir() = 0;
  virtual Result<PartialFile> create_partial_file(const std::filesystem::path& dir) = 0;
  // The folder ensure_user_temp_dir makes when it can (user_temp_dir of private_temp.h); never
  // fails.
  virtual std::filesystem::path user_temp_dir() = 0;

  // A file someone else named, opened for reading as SourceFile says.
  virtual Result<SourceFile> open_source_file(const std::filesystem::path& path) = 0;

  // append_to_rotating_log of rotating_log.h.
  virtual Status append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                                        uint64_t rotate_above, std::string_view line) = 0;
};

// begin_replacement, write and commit in one: `target` holds exactly `bytes` afterwards, or keeps
// its old content.
Status replace_file(Files& files, const std::filesystem::path& target, std::string_view bytes, FileAccess access);

}  // namespace mirvel::platform
