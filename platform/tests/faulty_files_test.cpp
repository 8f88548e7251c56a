// The files fault wrapper in front of this machine's files: the named call fails with the
// planned error and leaves the disk as it was, every other call goes through.

#include "platform/testing/faulty_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/read_file.h"

namespace mirvel::platform::testing {
namespace {

namespace fs = std::filesystem;

class FaultyFilesTest : public ::testing::Test {
protected:
  // Every name under the folder with its content ("dir/" for folders), sorted.
  std::vector<std::string> disk() const {
    // Iterating a folder that does not exist throws, so dir_ must be created before this is
    // called.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      std::string name = fs::relative(e.path(), dir_).string();
      if (e.is_directory()) {
        out.push_back(name + "/");
      } else {
        out.push_back(name + "=" + testing::read_file(e.path()));
      }
    }
    // Directory order is unspecified; sorting makes two listings comparable with ==.
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchRoot root_;
  // The order of these members matters: the folder and the system environment are made from root_,
  // and the wrapper at the end takes both the system's files and the plan by the time they exist.
  fs::path dir_ = root_.dir() / "work";
  std::unique_ptr<Env> system_ = make_system_env(root_.environment());
  FaultPlan plan_;
  FaultyFiles files_{system_->files(), plan_};
};

TEST_F(FaultyFilesTest, TheNamedCallFailsAndChangesNothing) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "a") << "old";
  const fs::path a = dir_ / "a";
  struct Case {
    const char* operation;
    // What the rule must name for this operation. It is not always the file being written:
    // committing a partial file is matched by the folder it was created in, not by its final name.
    fs::path subject;
    std::function<Status(Files&)> run;
  };
  // Reduces a Result of whatever type to its success or error, so that all cases share one
  // signature.
  auto status_of = [](auto result) -> Status {
    if (!result) return std::move(result).error();
    return ok_status();
  };
  const std::vector<Case> cases = {
      {"read_whole_file", a, [&](Files& f) { return status_of(f.read_whole_file(a)); }},
      {"write_whole_file", a, [&](Files& f) { return f.write_whole_file(a, "new"); }},
      {"create_append_file", a, [&](Files& f) { return status_of(f.create_append_file(a)); }},
      {"append_write", dir_ / "log",
       [&](Files& f) {
         // Creating the log must pass for the write to be reached, so the failing call leaves an
         // empty file behind.
         auto log = f.create_append_file(dir_ / "log");
         if (!log) return Status(std::move(log).error());
         return log->write("x");
       }},
      {"begin_replacement", a, [&](Files& f) { return replace_file(f, a, "new", FileAccess::owner_only); }},
      {"replacement_write", a, [&](Files& f) { return replace_file(f, a, "new", FileAccess::owner_only); }},
      {"replacement_commit", a, [&](Files& f) { return replace_file(f, a, "new", FileAccess::owner_only); }},
      {"replacement_commit_if_absent", dir_ / "b",
       [&](Files& f) {
         auto r = f.begin_replacement(dir_ / "b", FileAccess::owner_only);
         if (!r) return Status(std::move(r).error());
         (void)r->write("b");
         // Nothing named "b" exists at this point, so without a rule the commit succeeds.
         return r->commit_if_absent();
       }},
      {"rename_file", a, [&](Files& f) { return f.rename_file(a, dir_ / "renamed"); }},
      {"file_facts", a, [&](Files& f) { return status_of(f.file_facts(a)); }},
      {"list_folder", dir_, [&](Files& f) { return status_of(f.list_folder(dir_)); }},
      {"set_executable_aside", a, [&](Files& f) { return f.set_executable_aside(a, dir_ / "a.old"); }},
      {"take_executable_back", a,
       [&](Files& f) {
         // The backup is written through the same wrapper; the rule names another operation, so it
         // reaches the disk before the take-back is refused.
         if (Status s = f.write_whole_file(dir_ / "a.old", "old"); !s) return s;
         return f.take_executable_back(a, dir_ / "a.old");
       }},
      {"ensure_private_dir", dir_ / "private", [&](Files& f) { return f.ensure_private_dir(dir_ / "private"); }},
      {"ensure_owner_only_dir", dir_ / "owned", [&](Files& f) { return f.ensure_owner_only_dir(dir_ / "owned"); }},
      {"move_folder", a, [&](Files& f) { return f.move_folder(a, dir_ / "moved"); }},
      {"create_partial_file", dir_, [&](Files& f) { return status_of(f.create_partial_file(dir_)); }},
      {"partial_commit", dir_,
       [&](Files& f) {
         auto p = f.create_partial_file(dir_);
         if (!p) return Status(std::move(p).error());
         (void)p->write("part");
         return p->commit(dir_ / "setup.exe");
       }},
      {"open_source_file", a, [&](Files& f) { return status_of(f.open_source_file(a)); }},
      {"source_read", a,
       [&](Files& f) {
         auto src = f.open_source_file(a);
         if (!src) return Status(std::move(src).error());
         char buf[8];
         return status_of(src->read(buf, sizeof buf));
       }},
      {"append_to_rotating_log", dir_ / "app.log",
       [&](Files& f) { return f.append_to_rotating_log(dir_ / "app.log", dir_ / "app.log.old", 100, "line\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Through the wrapper without a rule, as through this machine's own files; then undone.
    const std::vector<std::string> before = disk();
    // The run without a rule proves that the case works at all, so the failure below can only come
    // from the plan. Its effects are then wiped, because most cases rename, replace or add files.
    ASSERT_TRUE(c.run(files_).ok());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(a) << "old";

    plan_.fail_every(kFilesFacility, c.operation, {.status = ENOSPC}, c.subject.string());
    // This rule names a path that no case uses. Its EACCES must never surface: the error expected
    // below is the ENOSPC of the matching rule alone.
    plan_.fail_every(kFilesFacility, c.operation, {.status = EACCES}, (dir_ / "elsewhere").string());
    Status failed = c.run(files_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().joined(), os_error_text(ENOSPC));
    // Exactly one failure means that the case stopped at the refused call and did not try it
    // again.
    EXPECT_EQ(plan_.failures(kFilesFacility, c.operation), 1);
    plan_.clear();
    std::vector<std::string> after = disk();
    // std::erase drops only entries equal to this text. Had the refused append written its byte,
    // the entry would read "log=x", stay in the list and break the comparison.
    std::erase(after, "log=");      // made empty before the failing append
    std::erase(after, "a.old=old");  // the backup written before the failing take-back
    // The run's local objects are destroyed by now, so an uncommitted replacement or partial file
    // has to be gone from the folder as well.
    EXPECT_EQ(after, before);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(a) << "old";
  }
}

TEST_F(FaultyFilesTest, AFaultsMessageIsTheError) {
  fs::create_directories(dir_);
  plan_.fail_nth(kFilesFacility, "write_whole_file", 2, {.message = "диск отключён"});
  EXPECT_TRUE(files_.write_whole_file(dir_ / "a", "1").ok());
  Status second = files_.write_whole_file(dir_ / "a", "2");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().joined(), "диск отключён");
  // A fault given as a message carries no system error number, so callers that branch on the code
  // see 0.
  EXPECT_EQ(os_error_code(second.error()), 0);
  EXPECT_TRUE(files_.write_whole_file(dir_ / "a", "3").ok());
  // The refused write was only the second one; the third passed and its content is what the file
  // holds.
  EXPECT_EQ(*files_.read_whole_file(dir_ / "a"), "3");

  plan_.fail_every(kFilesFacility, "ensure_user_temp_dir");
  auto temp = files_.ensure_user_temp_dir();
  ASSERT_FALSE(temp.ok());
  EXPECT_EQ(temp.error().joined(), os_error_text(ErrorKind::other)) << "a fault without status or message is an I/O error";
}

}  // namespace
}  // namespace mirvel::platform::testing
