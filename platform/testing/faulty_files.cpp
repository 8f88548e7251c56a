#include "platform/testing/faulty_files.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mirvel::platform::testing {

namespace {

// The error of a failing call, or nullopt for one that goes through.
std::optional<Error> fails(FaultPlan& plan, std::string_view operation, const std::filesystem::path& subject) {
  return plan.check_system_error(kFilesFacility, operation, subject.string());
}

class FaultyAppendFile : public AppendFileBackend {
public:
  FaultyAppendFile(FaultPlan& plan, std::filesystem::path subject, AppendFile inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}
  Result<uint64_t> length() const override {
    if (auto e = fails(plan_, "append_length", subject_)) return std::move(*e);
    return inner_.length();
  }
  Status write(std::string_view bytes) override {
    if (auto e = fails(plan_, "append_write", subject_)) return std::move(*e);
    return inner_.write(bytes);
  }

private:
  FaultPlan& plan_;
  std::filesystem::path subject_;
  AppendFile inner_;
};

class FaultyReplacement : public FileReplacementBackend {
public:
  FaultyReplacement(FaultPlan& plan, std::filesystem::path subject, FileReplacement inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}
  Status write(std::string_view bytes) override {
    if (auto e = fails(plan_, "replacement_write", subject_)) return std::move(*e);
    return inner_.write(bytes);
  }
  Status finish() override {
    if (auto e = fails(plan_, "replacement_finish", subject_)) return std::move(*e);
    return inner_.finish();
  }
  Status commit() override {
    if (auto e = fails(plan_, "replacement_commit", subject_)) return std::move(*e);
    return inner_.commit();
  }
  Status commit_if_absent() override {
    if (auto e = fails(plan_, "replacement_commit_if_absent", subject_)) return std::move(*e);
    return inner_.commit_if_absent();
  }

private:
  FaultPlan& plan_;
  std::filesystem::path subject_;
  FileReplacement inner_;
};

class FaultyPartialFile : public PartialFileBackend {
public:
  FaultyPartialFile(FaultPlan& plan, std::filesystem::path subject, PartialFile inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}
  const std::filesystem::path& path() const override { return inner_.path(); }
  Status write(std::string_view data) override {
    if (auto e = fails(plan_, "partial_write", subject_)) return std::move(*e);
    return inner_.write(data);
  }
  Status close() override {
    if (auto e = fails(plan_, "partial_close", subject_)) return std::move(*e);
    return inner_.close();
  }
  Status commit(const std::filesystem::path& final_path) override {
    if (auto e = fails(plan_, "partial_commit", subject_)) return std::move(*e);
    return inner_.commit(final_path);
  }

private:
  FaultPlan& plan_;
  std::filesystem::path subject_;
  PartialFile inner_;
};

class FaultySourceFile : public SourceFileBackend {
public:
  FaultySourceFile(FaultPlan& plan, std::filesystem::path subject, SourceFile inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (auto e = fails(plan_, "source_read", subject_)) return std::move(*e);
    return inner_.read(buf, n);
  }

private:
  FaultPlan& plan_;
  std::filesystem::path subject_;
  SourceFile inner_;
};

}  // namespace

Result<std::string> FaultyFiles::read_whole_file(const std::filesystem::path& path) {
  if (auto e = fails(plan_, "read_whole_file", path)) return std::move(*e);
  return target_.read_whole_file(path);
}

Status FaultyFiles::write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto e = fails(plan_, "write_whole_file", path)) return std::move(*e);
  return target_.write_whole_file(path, bytes);
}

Result<AppendFile> FaultyFiles::create_append_file(const std::filesystem::path& path) {
  if (auto e = fails(plan_, "create_append_file", path)) return std::move(*e);
  auto inner = target_.create_append_file(path);
  if (!inner) return std::move(inner).error();
  return AppendFile(std::make_unique<FaultyAppendFile>(plan_, path, std::move(inner).value()));
}

Result<FileReplacement> FaultyFiles::begin_replacement(const std::filesystem::path& target, FileAccess access) {
  if (auto e = fails(plan_, "begin_replacement", target)) return std::move(*e);
  auto inner = target_.begin_replacement(target, access);
  if (!inner) return std::move(inner).error();
  return FileReplacement(std::make_unique<FaultyReplacement>(plan_, target, std::move(inner).value()));
}

Status FaultyFiles::rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto e = fails(plan_, "rename_file", from)) return std::move(*e);
  return target_.rename_file(from, to);
}

Result<std::vector<ReplacementLeftover>> FaultyFiles::replacement_leftovers(const std::filesystem::path& target) {
  if (auto e = fails(plan_, "replacement_leftovers", target)) return std::move(*e);
  return target_.replacement_leftovers(target);
}

Status FaultyFiles::remove_file(const std::filesystem::path& path) {
  if (auto e = fails(plan_, "remove_file", path)) return std::move(*e);
  return target_.remove_file(path);
}

Result<FileFacts> FaultyFiles::file_facts(const std::filesystem::path& path) {
  if (auto e = fails(plan_, "file_facts", path)) return std::move(*e);
  return target_.file_facts(path);
}

Result<std::vector<FolderEntry>> FaultyFiles::list_folder(const std::filesystem::path& dir) {
  if (auto e = fails(plan_, "list_folder", dir)) return std::move(*e);
  return target_.list_folder(dir);
}

Status FaultyFiles::set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  if (auto e = fails(plan_, "set_executable_aside", exe)) return std::move(*e);
  return target_.set_executable_aside(exe, backup);
}

Status FaultyFiles::take_executable_back(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  if (auto e = fails(plan_, "take_executable_back", exe)) return std::move(*e);
  return target_.take_executable_back(exe, backup);
}

Status FaultyFiles::ensure_owner_only_dir(const std::filesystem::path& dir) {
  if (auto e = fails(plan_, "ensure_owner_only_dir", dir)) return std::move(*e);
  return target_.ensure_owner_only_dir(dir);
}

Status FaultyFiles::ensure_private_dir(const std::filesystem::path& dir) {
  if (auto e = fails(plan_, "ensure_private_dir", dir)) return std::move(*e);
  return target_.ensure_private_dir(dir);
}

Result<std::filesystem::path> FaultyFiles::ensure_user_temp_dir() {
  if (auto e = fails(plan_, "ensure_user_temp_dir", {})) return std::move(*e);
  return target_.ensure_user_temp_dir();
}

Result<PartialFile> FaultyFiles::create_partial_file(const std::filesystem::path& dir) {
  if (auto e = fails(plan_, "create_partial_file", dir)) return std::move(*e);
  auto inner = target_.create_partial_file(dir);
  if (!inner) return std::move(inner).error();
  return PartialFile(std::make_unique<FaultyPartialFile>(plan_, dir, std::move(inner).value()));
}

Result<SourceFile> FaultyFiles::open_source_file(const std::filesystem::path& path) {
  if (auto e = fails(plan_, "open_source_file", path)) return std::move(*e);
  auto inner = target_.open_source_file(path);
  if (!inner) return std::move(inner).error();
  return SourceFile(std::make_unique<FaultySourceFile>(plan_, path, std::move(inner).value()));
}

Status FaultyFiles::append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                                           uint64_t rotate_above, std::string_view line) {
  if (auto e = fails(plan_, "append_to_rotating_log", log)) return std::move(*e);
  return target_.append_to_rotating_log(log, previous, rotate_above, line);
}

}  // namespace mirvel::platform::testing
