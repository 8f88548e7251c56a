#pragma once
// The file system as the programs use it, reached through Env::files(): above the platform no
// file is touched or looked at another way. The handles it makes and their rules are in their own
// headers (append_file.h, file_replacement.h, partial_file.h, staged_copy.h); this machine's
// functions behind it are the backends' own (platform/backend/). Every failure is the system's error ("... (os error N)": os_error_code() reads
// N) unless a call says otherwise. Descriptors are never inherited by child processes.
//
// Thread-safe; each handle it gives is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/append_file.h"
#include "platform/file_replacement.h"
#include "platform/partial_file.h"
#include "platform/staged_copy.h"

namespace mirvel::platform {

// What a path names. A link is told only where links are not followed (list_folder).
enum class FileKind { none, file, folder, link, other };

struct FileFacts {
  FileKind kind = FileKind::none;
  std::chrono::system_clock::time_point written{};  // its last change, by the wall clock
};

struct FolderEntry {
  std::filesystem::path path;  // the folder joined with the entry's name
  FileKind kind = FileKind::other;
};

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

  // The regular files in `target`'s folder named as its temporary files ("<name>.tmp." and 16
  // hex digits); none when the folder is missing. Links and folders are never listed.
  virtual Result<std::vector<ReplacementLeftover>> replacement_leftovers(const std::filesystem::path& target) = 0;
  // Removes the file (or link) `path` itself; a folder is refused.
  virtual Status remove_file(const std::filesystem::path& path) = 0;

  // What `path` names, following links; kind none, which is no failure, when nothing is there.
  virtual Result<FileFacts> file_facts(const std::filesystem::path& path) = 0;
  // The entries of the folder `dir` in no set order, links not followed.
  virtual Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) = 0;

  // Gives the installed program `exe` the name `backup` (which must not exist) so that a new one
  // may be put in its place, in the way the system lets a running program's file be replaced
  // (Linux: a second link, and `exe` still names the program; Windows: a rename, and `exe` names
  // nothing until the new file is there). take_executable_back undoes it when the new file could
  // not be put in place.
  virtual Status set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) = 0;
  virtual Status take_executable_back(const std::filesystem::path& exe, const std::filesystem::path& backup) = 0;

  // Creates `dir` and its missing parents (mode 0755) and makes sure that it is a folder, not a
  // link, owned by this process's user and writable by nobody else (Windows: the data folder's
  // default ACL); a link in its place is refused, and nothing is written through it. A folder of
  // another user and a link in its place are both refused with an error of kind access_denied.
  virtual Status ensure_owner_only_dir(const std::filesystem::path& dir) = 0;
  // Renames the folder `from`, or a link in a folder's place (the link itself, not where it
  // leads), to `to`, which must not exist; what is inside goes along. Fails with the system's
  // error (kind exists when `to` is there).
  virtual Status move_folder(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Creates `dir` and its missing parents with mode 0700, or narrows an existing `dir` of this
  // user to 0700 (Windows: a folder under the profile, private to its user).
  virtual Status ensure_private_dir(const std::filesystem::path& dir) = 0;

  // The folder for the person's temporary files, private to them, made when missing: never the
  // shared temporary folder itself, where another user could plant a link or swap a file.
  virtual Result<std::filesystem::path> ensure_user_temp_dir() = 0;
  // A new private file in `dir` (partial_file.h).
  virtual Result<PartialFile> create_partial_file(const std::filesystem::path& dir) = 0;
  // The folder ensure_user_temp_dir makes when it can; only names it, and never fails.
  virtual std::filesystem::path user_temp_dir() = 0;

  // A file someone else named, opened for reading as SourceFile says.
  virtual Result<SourceFile> open_source_file(const std::filesystem::path& path) = 0;

  // append_to_rotating_log of rotating_log.h.
  virtual Status append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                                        uint64_t rotate_above, std::string_view line) = 0;
};

// Whether `path` names anything, links followed; a path whose facts cannot be had counts as
// naming nothing.
bool path_exists(Files& files, const std::filesystem::path& path);

// begin_replacement, write and commit in one: `target` holds exactly `bytes` afterwards, or keeps
// its old content.
Status replace_file(Files& files, const std::filesystem::path& target, std::string_view bytes, FileAccess access);

}  // namespace mirvel::platform
