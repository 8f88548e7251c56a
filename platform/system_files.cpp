/*
 * Puts the platform's free functions behind the Files interface, so callers can be handed another
 * implementation. Each method passes its arguments on and returns the result unchanged, errors
 * included. The only thing the object holds is a reference to the paths, used for the user's
 * temporary folder, so no call here depends on an earlier one through this object.
 */
#include "platform/system_files.h"

#include "platform/backend/append_file.h"
#include "platform/backend/executable_swap.h"
#include "platform/backend/file_facts.h"
#include "platform/backend/file_removal.h"
#include "platform/backend/file_replacement.h"
#include "platform/backend/owner_only_files.h"
#include "platform/backend/private_temp.h"
#include "platform/backend/staged_copy.h"
#include "platform/backend/whole_file.h"
#include "platform/rotating_log.h"

namespace mirvel::platform {

namespace {

class SystemFiles : public Files {
public:
  explicit SystemFiles(const Paths& paths) : paths_(paths) {}

  Result<std::string> read_whole_file(const std::filesystem::path& path) override {
    // The namespace must be spelled out here and in the methods below: inside the class the bare
    // name finds the member first, which would call itself without end.
    return platform::read_whole_file(path);
  }
  Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) override {
    // On Linux this empties the target before writing, so a reader can meet it half written;
    // begin_replacement is the way to a file that appears by a rename.
    return platform::write_whole_file(path, bytes);
  }
  Result<AppendFile> create_append_file(const std::filesystem::path& path) override {
    return platform::create_append_file(path);
  }
  Result<FileReplacement> begin_replacement(const std::filesystem::path& target, FileAccess access) override {
    return platform::begin_file_replacement(target, access);
  }
  Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return platform::rename_file(from, to);
  }
  Result<std::vector<ReplacementLeftover>> replacement_leftovers(const std::filesystem::path& target) override {
    // A failed listing must come back as an error, not an empty list; remove_stale_replacements
    // skips such a target.
    return platform::replacement_leftovers(target);
  }
  // The status matters to remove_stale_replacements, which counts only the removals that succeed.
  Status remove_file(const std::filesystem::path& path) override { return platform::remove_file(path); }
  Result<FileFacts> file_facts(const std::filesystem::path& path) override { return platform::file_facts(path); }
  Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) override {
    return platform::list_folder(dir);
  }
  // Both arguments have the same type, so swapping them would still compile; the executable comes
  // first here and in take_executable_back.
  Status set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) override {
    return platform::set_executable_aside(exe, backup);
  }
  Status take_executable_back(const std::filesystem::path& exe, const std::filesystem::path& backup) override {
    return platform::take_executable_back(exe, backup);
  }
  Status ensure_owner_only_dir(const std::filesystem::path& dir) override {
    return platform::ensure_owner_only_dir(dir);
  }
  Status move_folder(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return platform::move_folder(from, to);
  }
  Status ensure_private_dir(const std::filesystem::path& dir) override { return platform::ensure_private_dir(dir); }
  Result<std::filesystem::path> ensure_user_temp_dir() override { return platform::ensure_user_temp_dir(paths_); }
  std::filesystem::path user_temp_dir() override { return platform::user_temp_dir(paths_); }
  Result<PartialFile> create_partial_file(const std::filesystem::path& dir) override {
    return platform::create_partial_file(dir);
  }
  // Linux and Windows each define this function under the same name and signature, so a build
  // links exactly one of them.
  Result<SourceFile> open_source_file(const std::filesystem::path& path) override { return platform::open_source_file(path); }
  Status append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                                uint64_t rotate_above, std::string_view line) override {
    return platform::append_to_rotating_log(log, previous, rotate_above, line);
  }

private:
  // A reference, not a copy: it must stay valid for as long as the object is used.
  const Paths& paths_;
};

}  // namespace

std::unique_ptr<Files> make_system_files(const Paths& paths) { return std::make_unique<SystemFiles>(paths); }

}  // namespace mirvel::platform
