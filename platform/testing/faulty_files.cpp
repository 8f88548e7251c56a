/*
 * Passes file operations through a fault gate: each call gives the gate an operation name, a path
 * as subject and a lambda, and the target is reached only when the gate runs that lambda. Calls
 * that make a handle are gated twice over. Making it is one operation, and the handle that comes
 * back is wrapped so that its later calls ask again under the path it was made for. The wrappers
 * keep the real handle as inner_ and forward to it, so they add no file logic of their own.
 */
#include "platform/testing/faulty_files.h"

#include <string>

namespace mirvel::platform::testing {

namespace {

// The handles share one facility, so operation names carry the kind of handle. A rule for
// "append_write" on a path leaves "replacement_write" on the same path alone.
class FaultyAppendFile : public GatedHandle<AppendFileBackend, AppendFile> {
public:
  using GatedHandle::GatedHandle;
  Result<uint64_t> length() const override { return pass("append_length", [&] { return inner_.length(); }); }
  Status write(std::string_view bytes) override { return pass("append_write", [&] { return inner_.write(bytes); }); }
};

// Writing, finishing and committing are separate operations, so a plan can stop a replacement
// between steps, for example with its bytes written but the target not yet replaced.
class FaultyReplacement : public GatedHandle<FileReplacementBackend, FileReplacement> {
public:
  using GatedHandle::GatedHandle;
  Status write(std::string_view bytes) override {
    return pass("replacement_write", [&] { return inner_.write(bytes); });
  }
  Status finish() override { return pass("replacement_finish", [&] { return inner_.finish(); }); }
  Status commit() override { return pass("replacement_commit", [&] { return inner_.commit(); }); }
  // Has a name of its own: a rule for "replacement_commit" does not reach this call, and a test
  // that wants both to fail needs two rules.
  Status commit_if_absent() override {
    return pass("replacement_commit_if_absent", [&] { return inner_.commit_if_absent(); });
  }
};

class FaultyPartialFile : public GatedHandle<PartialFileBackend, PartialFile> {
public:
  using GatedHandle::GatedHandle;
  // Goes round the gate because a plain reference leaves no way to answer an error.
  const std::filesystem::path& path() const override { return inner_.path(); }
  Status write(std::string_view data) override { return pass("partial_write", [&] { return inner_.write(data); }); }
  Status close() override { return pass("partial_close", [&] { return inner_.close(); }); }
  // The subject stays the folder given at creation, not final_path. A file made in "d" and
  // committed to "d/a.bin" is asked about as "d".
  Status commit(const std::filesystem::path& final_path) override {
    return pass("partial_commit", [&] { return inner_.commit(final_path); });
  }
};

class FaultySourceFile : public GatedHandle<SourceFileBackend, SourceFile> {
public:
  using GatedHandle::GatedHandle;
  // A failure comes before the inner read, so buf is not filled and the reading position does not
  // move; the next read that passes gets the same bytes.
  Result<size_t> read(char* buf, size_t n) override { return pass("source_read", [&] { return inner_.read(buf, n); }); }
};

}  // namespace

// path.string() does not normalise: "a/../b" and "b" give different subjects, so a rule has to
// spell the path as the caller does.
Result<std::string> FaultyFiles::read_whole_file(const std::filesystem::path& path) {
  return gate_("read_whole_file", path.string(), [&] { return target_.read_whole_file(path); });
}

// The whole write is one operation. A fault leaves the old contents in place and cannot imitate a
// half-written file.
Status FaultyFiles::write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  return gate_("write_whole_file", path.string(), [&] { return target_.write_whole_file(path, bytes); });
}

Result<AppendFile> FaultyFiles::create_append_file(const std::filesystem::path& path) {
  return gate_("create_append_file", path.string(),
               [&] { return gated<FaultyAppendFile>(gate_, path.string(), target_.create_append_file(path)); });
}

// The access asked for is passed on but is not part of the subject, so rules cannot tell
// replacements apart by it.
Result<FileReplacement> FaultyFiles::begin_replacement(const std::filesystem::path& target, FileAccess access) {
  return gate_("begin_replacement", target.string(), [&] {
    return gated<FaultyReplacement>(gate_, target.string(), target_.begin_replacement(target, access));
  });
}

// Only the source is the subject; a rule that names the destination does not match. move_folder
// works the same way.
Status FaultyFiles::rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return gate_("rename_file", from.string(), [&] { return target_.rename_file(from, to); });
}

Result<std::vector<ReplacementLeftover>> FaultyFiles::replacement_leftovers(const std::filesystem::path& target) {
  return gate_("replacement_leftovers", target.string(), [&] { return target_.replacement_leftovers(target); });
}

Status FaultyFiles::remove_file(const std::filesystem::path& path) {
  return gate_("remove_file", path.string(), [&] { return target_.remove_file(path); });
}

Result<FileFacts> FaultyFiles::file_facts(const std::filesystem::path& path) {
  return gate_("file_facts", path.string(), [&] { return target_.file_facts(path); });
}

Result<std::vector<FolderEntry>> FaultyFiles::list_folder(const std::filesystem::path& dir) {
  return gate_("list_folder", dir.string(), [&] { return target_.list_folder(dir); });
}

// Shares its subject with take_executable_back but not its operation name, so a plan can let the
// executable be set aside and then fail its return.
Status FaultyFiles::set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  return gate_("set_executable_aside", exe.string(), [&] { return target_.set_executable_aside(exe, backup); });
}

Status FaultyFiles::take_executable_back(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  return gate_("take_executable_back", exe.string(), [&] { return target_.take_executable_back(exe, backup); });
}

Status FaultyFiles::ensure_owner_only_dir(const std::filesystem::path& dir) {
  return gate_("ensure_owner_only_dir", dir.string(), [&] { return target_.ensure_owner_only_dir(dir); });
}

Status FaultyFiles::move_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  return gate_("move_folder", from.string(), [&] { return target_.move_folder(from, to); });
}

Status FaultyFiles::ensure_private_dir(const std::filesystem::path& dir) {
  return gate_("ensure_private_dir", dir.string(), [&] { return target_.ensure_private_dir(dir); });
}

// No subject, since the caller names no path and the folder is known only once the target has
// answered.
Result<std::filesystem::path> FaultyFiles::ensure_user_temp_dir() {
  return gate_("ensure_user_temp_dir", {}, [&] { return target_.ensure_user_temp_dir(); });
}

// The folder is the subject because the caller does not choose the file's name and it is not known
// before the target makes the file.
Result<PartialFile> FaultyFiles::create_partial_file(const std::filesystem::path& dir) {
  return gate_("create_partial_file", dir.string(),
               [&] { return gated<FaultyPartialFile>(gate_, dir.string(), target_.create_partial_file(dir)); });
}

Result<SourceFile> FaultyFiles::open_source_file(const std::filesystem::path& path) {
  return gate_("open_source_file", path.string(),
               [&] { return gated<FaultySourceFile>(gate_, path.string(), target_.open_source_file(path)); });
}

// Rotation and append are one operation under the log's path, so a fault skips both and cannot
// fall between them.
Status FaultyFiles::append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                                           uint64_t rotate_above, std::string_view line) {
  return gate_("append_to_rotating_log", log.string(),
               [&] { return target_.append_to_rotating_log(log, previous, rotate_above, line); });
}

}  // namespace mirvel::platform::testing
