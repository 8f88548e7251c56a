#pragma once
// Files that fail by a FaultPlan, in front of other ones. Facility "files"; the subject of a
// call is the path it names (a handle's calls: the path the handle was made for, the target of
// a replacement, the folder of a partial file; the executable of set_executable_aside and
// take_executable_back). Operations: each Files call by its name
// (read_whole_file, begin_replacement, ...), and the calls of the handles: append_write,
// append_length, replacement_write, replacement_finish, replacement_commit,
// replacement_commit_if_absent, partial_write, partial_close, partial_commit, source_read.
// A failure answers the fault's message, or the system error numbered by its status (EIO when
// it has none), and changes nothing on disk; a handle's failed call leaves the handle as it
// was. Thread-safe.

#include "platform/files.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kFilesFacility[] = "files";

class FaultyFiles : public Files {
public:
  FaultyFiles(Files& target, FaultPlan& plan) : target_(target), gate_(plan, kFilesFacility) {}

  Result<std::string> read_whole_file(const std::filesystem::path& path) override;
  Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) override;
  Result<AppendFile> create_append_file(const std::filesystem::path& path) override;
  Result<FileReplacement> begin_replacement(const std::filesystem::path& target, FileAccess access) override;
  Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<std::vector<ReplacementLeftover>> replacement_leftovers(const std::filesystem::path& target) override;
  Status remove_file(const std::filesystem::path& path) override;
  Result<FileFacts> file_facts(const std::filesystem::path& path) override;
  Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) override;
  Status set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) override;
  Status take_executable_back(const std::filesystem::path& exe, const std::filesystem::path& backup) override;
  Status ensure_owner_only_dir(const std::filesystem::path& dir) override;
  Status move_folder(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status ensure_private_dir(const std::filesystem::path& dir) override;
  Result<std::filesystem::path> ensure_user_temp_dir() override;
  // Cannot fail: it only names the folder.
  std::filesystem::path user_temp_dir() override { return target_.user_temp_dir(); }
  Result<PartialFile> create_partial_file(const std::filesystem::path& dir) override;
  Result<SourceFile> open_source_file(const std::filesystem::path& path) override;
  Status append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                                uint64_t rotate_above, std::string_view line) override;

private:
  Files& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing
