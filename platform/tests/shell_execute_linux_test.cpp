/*
 * Runs the Linux shell start against real processes: each test writes small scripts into its own
 * new folder, launches them and reads what they recorded. A result above 32 means started, and a
 * failed start gives one of the shell's codes. A direct start returns at once, so those scripts
 * create a .done file last and the tests wait for it before reading. A start through the elevator
 * has ended when launch returns, so its output is read straight away.
 */
#include "platform/shell_execute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/backend_linux.h"
#include "platform/testing/eventually.h"
#include "platform/testing/read_file.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

// The Linux backend's shell start, with the system's elevator unless another one is given.
std::intptr_t launch(const ShellExecuteRequest& request, const fs::path& elevator = "/usr/bin/pkexec") {
  return linux_backend::make_processes(ProcessEnvironment(), elevator)->shell_execute(request);
}

// Scratch files go here, even when an earlier test left TMPDIR naming a removed folder.
fs::path scratch_base() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

class ShellExecuteTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (scratch_base() / "mirvel-shell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so a stream kept open could make the later start fail.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), executable ? 0700 : 0600);
    return p;
  }

  // Waits for a file the started program writes; the launch itself does not wait.
  std::string wait_for_file(const fs::path& p) {
    // The scripts touch the marker after their redirected output is closed, so once it exists the
    // text is complete.
    testing::eventually([&] { return fs::exists(p.string() + ".done"); });
    return testing::read_file(p, "");
  }

  fs::path dir_;
};

TEST_F(ShellExecuteTest, StartsTheProgramWithItsArgumentsUntouchedByAShell) {
  fs::path out = dir_ / "args";
  // Brackets show where each argument ends: a parameter split at blanks would read
  // [/UPDATE;][touch][pwned][$(id)].
  fs::path prog = script("installer", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                          out.string() + "'; touch '" + out.string() + ".done'\n");
  std::intptr_t r = launch({"open", prog, "/UPDATE; touch pwned $(id)", ShowWindow::Normal});
  EXPECT_GT(r, 32);
  EXPECT_EQ(wait_for_file(out), "[/UPDATE; touch pwned $(id)]");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// Also: the program is not our child, so nothing of ours has to stay behind to reap it.
TEST_F(ShellExecuteTest, HiddenProgramsHaveTheirStandardStreamsOnDevNull) {
  fs::path out = dir_ / "stdio";
  fs::path prog = script("svc", "{ readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; echo $PPID; } > '" +
                                    out.string() + "'; touch '" + out.string() + ".done'\n");
  ASSERT_GT(launch({"open", prog, "", ShowWindow::Hidden}), 32);
  std::string text = wait_for_file(out);
  EXPECT_TRUE(text.starts_with("/dev/null\n/dev/null\n")) << text;
  // The last line is the script's parent pid. For "/dev/null\n/dev/null\n1234\n", 25 characters,
  // the search starts at index 23 to skip the final newline, finds the one at 19, and substr(20)
  // gives "1234\n".
  EXPECT_NE(text.substr(text.find_last_of('\n', text.size() - 2) + 1), std::to_string(::getpid()) + "\n");
}

TEST_F(ShellExecuteTest, StartFailuresGiveTheShellsCodes) {
  fs::path plain = script("not-executable", "exit 0\n", false);
  fs::path garbage = dir_ / "garbage";
  // Made executable below, so that only its content can stop the start.
  std::ofstream(garbage) << "\x01\x02\x03 not a program";
  ::chmod(garbage.c_str(), 0700);
  struct Case {
    fs::path file;
    std::intptr_t code;
  } cases[] = {
      {dir_ / "missing", kShellFileNotFound},
      {plain / "below-a-file", kShellPathNotFound},
      {plain, kShellAccessDenied},
      {dir_, kShellAccessDenied},
      {garbage, kShellBadFormat},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch({"open", c.file, "/UPDATE", ShowWindow::Normal}), c.code) << c.file;
  }
}

TEST_F(ShellExecuteTest, RunasGoesThroughTheElevatorAndReadsItsExitStatus) {
  fs::path out = dir_ / "elevated";
  // Never created: the elevator script only prints the path it is given.
  fs::path svc = dir_ / "mirvel-service";
  // pkexec itself exits with 126 or 127 when authorization is not obtained, so those count as
  // access denied. A 1 is the elevated program's own failure, and the start still succeeded.
  struct Case {
    int elevator_exit;
    std::intptr_t expect_above_32;
  } cases[] = {{0, true}, {1, true}, {126, false}, {127, false}};
  for (const auto& c : cases) {
    fs::path elevator = script("pkexec", "printf '%s|' \"$@\" > '" + out.string() + "'; exit " +
                                             std::to_string(c.elevator_exit) + "\n");
    std::intptr_t r = launch({"runas", svc, "install", ShowWindow::Hidden}, elevator);
    if (c.expect_above_32) {
      EXPECT_GT(r, 32) << c.elevator_exit;
    } else {
      EXPECT_EQ(r, kShellAccessDenied) << c.elevator_exit;
    }
    // Waited for: its output is there already.
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, svc.string() + "|install|");
  }

  // Without an elevator the program is started directly.
  fs::path direct = dir_ / "direct";
  fs::path prog = script("svc2", "printf '%s' \"$1\" > '" + direct.string() + "'; touch '" +
                                     direct.string() + ".done'\n");
  EXPECT_GT(launch({"runas", prog, "install", ShowWindow::Hidden}, dir_ / "no-pkexec"), 32);
  EXPECT_EQ(wait_for_file(direct), "install");
}

}  // namespace
}  // namespace mirvel::platform
