// The Windows backend's shell start: ShellExecuteExW with the request's verb, one argument that
// arrives whole, and the shell's numbers for a failed start.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/backend_windows.h"
#include "platform/processes_windows.h"
#include "platform/testing/eventually.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kChild = fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe";

class WindowsShellExecuteTest : public ::testing::Test {
protected:
  void SetUp() override { fs::copy_file(kChild, recorder_); }
  void TearDown() override { ::SetEnvironmentVariableW(L"MIRVEL_TEST_RECORD", nullptr); }

  // Each start records into a file of its own, which the shell's start learns from our
  // environment; the recorder may still hold the last one open.
  std::intptr_t launch(const ShellExecuteRequest& request) {
    record_ = root_.dir() / ("record-" + std::to_string(++starts_) + ".txt");
    ::SetEnvironmentVariableW(L"MIRVEL_TEST_RECORD", record_.c_str());
    return processes_->shell_execute(request);
  }

  // The last start's arguments line, once it has written it; the launch does not wait for it.
  std::string recorded_arguments() {
    testing::eventually([&] { return fs::exists(record_.native() + L".done"); });
    std::string text = testing::read_file(record_);
    return text.substr(0, text.find('\n'));
  }

  ScratchRoot root_;
  const fs::path recorder_ = root_.dir() / "recorder.exe";
  fs::path record_;
  int starts_ = 0;
  std::unique_ptr<Processes> processes_ = windows_backend::make_processes();
};

TEST_F(WindowsShellExecuteTest, TheParameterArrivesAsOneArgumentUntouched) {
  for (const std::string parameter : {"/UPDATE", "/UPDATE & echo pwned > x", "two words \"quoted\" C:\\dir\\"}) {
    SCOPED_TRACE(parameter);
    EXPECT_GT(launch({"open", recorder_, parameter, ShowWindow::Normal}), 32);
    EXPECT_EQ(recorded_arguments(), parameter + "|");
  }
  EXPECT_GT(launch({"open", recorder_, "", ShowWindow::Hidden}), 32);
  EXPECT_EQ(recorded_arguments(), "") << "no parameter, no argument";
  EXPECT_FALSE(fs::exists(root_.dir() / "x"));
}

// Wine shows no elevation prompt: "runas" starts the program as the same user. Declining the
// prompt (ERROR_CANCELLED → kShellAccessDenied) needs Windows.
TEST_F(WindowsShellExecuteTest, RunasStartsTheProgramOnceTheElevationIsGranted) {
  EXPECT_GT(launch({"runas", recorder_, "install", ShowWindow::Hidden}), 32);
  EXPECT_EQ(recorded_arguments(), "install|");
}

// Wine never asks, so what a declined prompt answers is held here from the system's error on.
TEST(ShellCodeTest, TheSystemsErrorsBecomeTheShellsNumbers) {
  struct Case {
    DWORD error;
    std::intptr_t inst_app;
    std::intptr_t code;
  } cases[] = {
      {ERROR_CANCELLED, 0, kShellAccessDenied},  // the person said no to the elevation prompt
      {ERROR_CANCELLED, 42, kShellAccessDenied},
      {ERROR_ACCESS_DENIED, 0, kShellAccessDenied},
      {ERROR_FILE_NOT_FOUND, 0, kShellFileNotFound},
      {ERROR_PATH_NOT_FOUND, 0, kShellPathNotFound},
      {ERROR_OUTOFMEMORY, 0, kShellOutOfMemory},
      {ERROR_BAD_EXE_FORMAT, 0, kShellBadFormat},
      {ERROR_NO_ASSOCIATION, 31, 31},  // the shell's own number where it left one
      {ERROR_NO_ASSOCIATION, 0, kShellOtherError},
      {ERROR_NO_ASSOCIATION, 33, kShellOtherError},  // never a "started" for a failed start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_code_of(c.error, c.inst_app), c.code) << c.error << " " << c.inst_app;
  }
}

TEST_F(WindowsShellExecuteTest, StartFailuresGiveTheShellsCodes) {
  struct Case {
    fs::path file;
    std::intptr_t code;
  } cases[] = {
      {root_.dir() / "missing.exe", kShellFileNotFound},
      {root_.dir() / "no-folder" / "missing.exe", kShellPathNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch({"open", c.file, "/UPDATE", ShowWindow::Normal}), c.code) << c.file;
    EXPECT_EQ(launch({"runas", c.file, "install", ShowWindow::Hidden}), c.code) << c.file;
  }
}

}  // namespace
}  // namespace mirvel::platform
