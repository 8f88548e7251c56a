/*
 * Starts real system programs through the Linux backend and checks their pipes, environment, exit
 * statuses and signals. The tests share one Processes object; must_spawn turns a failed start into
 * a test failure and read_all drains a pipe to its end. A child is read, waited for or killed
 * through its ChildProcess, which remembers the status once the child is reaped. In an ExitStatus,
 * false goes with an exit code and true with a signal number.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/backend_linux.h"
#include "platform/fd_linux.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pipe_text.h"
#include "platform/testing/process_groups.h"
#include "platform/testing/read_file.h"

namespace mirvel::platform {
namespace {

// The Linux backend's facility, which these tests check against the real system.
Processes& linux_processes() {
  // Made on first use and shared by the tests in this program. It gets a default
  // ProcessEnvironment, so what a child inherits is decided by each spawn's options.
  static const std::unique_ptr<Processes> processes = linux_backend::make_processes(ProcessEnvironment());
  return *processes;
}

std::string read_all(PipeReadEnd& in) { return testing::read_to_end(in); }
// Takes the temporary that dereferencing take_stdout() gives. Inside, the named parameter is an
// lvalue, so the call goes to the overload above and does not recurse.
std::string read_all(PipeReadEnd&& in) { return read_all(in); }

ChildProcess must_spawn(const std::string& program, std::vector<std::string> args,
                        SpawnOptions opts) {
  auto c = linux_processes().spawn(program, args, opts);
  // EXPECT, since ASSERT returns without a value and cannot stand in a function that returns one.
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().joined());
  return std::move(c).value();
}

TEST(ChildProcessTest, StdinAndStdoutPipesCarryBytesBothWays) {
  auto cat = must_spawn("/bin/cat", {}, {Stdio::pipe, Stdio::pipe, Stdio::null_device});
  auto in = cat.take_stdin();
  auto out = cat.take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(cat.take_stderr()) << "stderr was not asked for as a pipe";
  std::string data(200000, 'x');  // more than a pipe holds: the reader must run alongside
  // The length 4 is needed: the text starts with a zero byte, at which a plain C string would end.
  // The data is 200004 bytes in all.
  data += std::string("\0\xff\r\n", 4);
  std::thread writer([&] {
    EXPECT_TRUE(in->write_all(data).ok());
    // cat ends only at the end of its input, and read_all returns only when cat's output closes,
    // so without this close the test would hang.
    in->close();
  });
  // Read before the join: with nobody draining its output, cat would block on a full pipe, stop
  // reading its input and leave the writer stuck.
  EXPECT_EQ(read_all(*out), data);
  writer.join();
  auto st = cat.kill_and_wait();
  ASSERT_TRUE(st.ok());
}

TEST(ChildProcessTest, ArgumentsArriveUnchangedWithoutAShell) {
  auto p = must_spawn("/usr/bin/printf", {"%s|", "a b", "$HOME", "*", "; true", ""},
                      {Stdio::null_device, Stdio::pipe, Stdio::null_device});
  // printf repeats its format for each argument, so every bar closes one of them. The empty last
  // argument still arrives and gives the second bar at the end.
  EXPECT_EQ(read_all(*p.take_stdout()), "a b|$HOME|*|; true||");
}

TEST(ChildProcessTest, FailedStartReportsTheSystemErrorAtOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("mirvel-spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // spawn. It is created without execute bits, which even root needs to run it.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::filesystem::path program;
    std::string error;
  } cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "not-executable", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto r = linux_processes().spawn(c.program, {}, {});
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().joined(), c.error);
  }
  std::filesystem::remove_all(dir);
}

TEST(ChildProcessTest, NullDeviceGivesEndOfInputAndSwallowsOutput) {
  // cat meets the end of input at once, so the shell goes on to write its error text and exit with
  // 4.
  auto q = must_spawn("/bin/sh", {"-c", "cat; echo err >&2; exit 4"},
                      {Stdio::null_device, Stdio::pipe, Stdio::null_device});
  EXPECT_EQ(read_all(*q.take_stdout()), "");
  std::optional<ExitStatus> done;
  testing::eventually([&] {
    auto r = q.try_wait();
    EXPECT_TRUE(r.ok());
    if (r.ok()) done = *r;
    // Stops on an error as well as on a status, so a failing try_wait does not use up the whole
    // waiting time.
    return !r.ok() || done.has_value();
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (ExitStatus{false, 4}));
}

TEST(ChildProcessTest, PollKillAndWaitNeverTouchAReapedChild) {
  auto p = must_spawn("/bin/sleep", {"30"}, {});
  auto running = p.try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);
  auto st = p.kill_and_wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, killed_exit_status());
  // Once reaped, the status is remembered and nothing is sent again.
  auto again = p.kill_and_wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *st);
  auto polled = p.try_wait();
  ASSERT_TRUE(polled.ok() && *polled);
  EXPECT_EQ(**polled, *st);
}

TEST(ChildProcessTest, KillingAnExitedChildCountsAsEnded) {
  auto p = must_spawn("/bin/sh", {"-c", "exit 3"}, {Stdio::null_device, Stdio::pipe, Stdio::null_device});
  // The status can only be seen here once try_wait has collected it, so kill_and_wait below meets
  // a child that is already reaped.
  ASSERT_TRUE(testing::eventually([&] {
    auto r = p.try_wait();
    return r.ok() && r->has_value();
  }));
  auto st = p.kill_and_wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, (ExitStatus{false, 3}));
}

TEST(ChildProcessTest, DestroyingARunningChildEndsAndReapsIt) {
  uint32_t pid;
  {
    auto p = must_spawn("/bin/sleep", {"30"}, {});
    pid = p.pid();
    ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  }
  // A killed child keeps its /proc entry as a zombie until it is waited for, so a missing entry
  // proves both the end and the reaping.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcessTest, ALaterChildHoldsNoneOfAnEarlierChildsPipes) {
  auto cat = must_spawn("/bin/cat", {}, {Stdio::pipe, Stdio::pipe, Stdio::null_device});
  // Started while this process still holds both of cat's pipe ends, which is when they could leak
  // into it.
  auto other = must_spawn("/bin/sleep", {"30"}, {Stdio::null_device, Stdio::null_device, Stdio::null_device});
  auto in = cat.take_stdin();
  auto out = cat.take_stdout();
  ASSERT_TRUE(in->write_all("hello").ok());
  in->close();
  // If the sleeping child had inherited cat's stdin write end, cat would never see its end of
  // input and this read would hang; the same for the stdout read end.
  EXPECT_EQ(read_all(*out), "hello");
  EXPECT_TRUE(cat.kill_and_wait().ok());
  EXPECT_TRUE(other.kill_and_wait().ok());
}

TEST(ChildProcessTest, AGivenEnvironmentIsTheWholeOneAndWaitLeavesTheOutputToRead) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> environment;
    bool inherited;
  } cases[] = {
      {"given", std::vector<std::string>{"MIRVEL_PROBE=да", "OTHER=2"}, false},
      {"empty", std::vector<std::string>{}, false},
      {"inherited", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SpawnOptions o{Stdio::null_device, Stdio::pipe, Stdio::null_device, c.environment};
    auto env = must_spawn("/usr/bin/env", {}, o);
    // Waiting before reading works only because this output fits in the pipe; a child with more to
    // write would block and not exit.
    auto st = env.wait();
    ASSERT_TRUE(st.ok()) << c.what;
    EXPECT_EQ(*st, (ExitStatus{false, 0})) << c.what;
    std::string out = read_all(*env.take_stdout());  // after the exit: the pipe kept it
    if (c.inherited) {
      EXPECT_NE(out.find("PATH="), std::string::npos) << c.what;
    } else {
      std::string expected;
      // env prints one entry a line in the order given, so any variable added from our own
      // environment would show up here. The empty case expects no output at all.
      for (const auto& e : *c.environment) expected += e + "\n";
      EXPECT_EQ(out, expected) << c.what;
    }
    EXPECT_EQ(*env.try_wait(), std::optional<ExitStatus>(*st)) << "reaped once, remembered";
  }
  auto failing = must_spawn("/bin/sh", {"-c", "exit 3"}, {});
  EXPECT_EQ(*failing.wait(), (ExitStatus{false, 3}));
  EXPECT_EQ(*failing.kill_and_wait(), (ExitStatus{false, 3})) << "an ended child is not killed";
}

TEST(ChildProcessTest, TerminateAsksAChildOfItsOwnGroupToEndAndItsOutputAppendsToAFile) {
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("mirvel-terminate-" + std::to_string(::getpid()) + ".log");
  // Text already in the file shows whether the child's output is appended or overwrites it.
  std::ofstream(log) << "before\n";
  SpawnOptions o{Stdio::null_device, Stdio::append_file, Stdio::append_file, std::nullopt, true, log};
  // The shell runs a trap only after its current foreground command ends, so the short sleeps keep
  // the answer to the signal quick.
  auto sh = must_spawn("/bin/sh", {"-c", "trap 'echo asked; exit 7' TERM; echo started; while :; do sleep 0.02; done"}, o);
  EXPECT_EQ(testing::process_group_of(sh.pid()), std::optional<uint32_t>(sh.pid())) << "it leads a group";
  auto read_log = [&] { return testing::read_file(log, ""); };
  // The line "started" is written after the trap is set. A signal sent earlier would end the shell
  // by default, with a status of {true, SIGTERM} and no "asked".
  testing::eventually([&] { return read_log() == "before\nstarted\n"; });
  ASSERT_EQ(read_log(), "before\nstarted\n");
  ASSERT_TRUE(sh.terminate().ok());
  EXPECT_EQ(*sh.wait(), (ExitStatus{false, 7})) << "it ended by its own hand";
  EXPECT_EQ(read_log(), "before\nstarted\nasked\n");
  EXPECT_TRUE(sh.terminate().ok()) << "once reaped, nothing is signalled";
  std::filesystem::remove(log);

  auto plain = must_spawn("/bin/sleep", {"30"}, {});
  EXPECT_NE(testing::process_group_of(plain.pid()), std::optional<uint32_t>(plain.pid())) << "it stays in ours";
  ASSERT_TRUE(plain.terminate().ok());
  EXPECT_EQ(*plain.wait(), (ExitStatus{true, SIGTERM}));

  // Append-only output makes no sense as input, so the spawn is refused with EINVAL and no child
  // is started.
  auto no_input = linux_processes().spawn("/bin/cat", {}, {Stdio::append_file, Stdio::null_device, Stdio::null_device,
                                                          std::nullopt, false, log});
  ASSERT_FALSE(no_input.ok());
  EXPECT_EQ(no_input.error().joined(), "Invalid argument (os error 22)");
}

TEST(ChildProcessTest, IgnoredSigpipeGivesAWriteErrorAndIsNotInherited) {
  ignore_sigpipe();
  {
    auto fds = make_pipe_fds();
    ASSERT_TRUE(fds.ok());
    // Numbers 0 to 2 belong to the standard streams; a pipe end among them could be overwritten
    // when a child's own streams are put in place.
    EXPECT_GT(fds->read.get(), 2);
    EXPECT_GT(fds->write.get(), 2);
  }
  auto p = linux_processes().make_pipe();
  ASSERT_TRUE(p.ok());
  // With the only read end closed, a write raises SIGPIPE, which would end this program if it were
  // not ignored; ignored, the write fails with EPIPE.
  p->read.close();
  auto w = p->write.write_all("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().joined(), "Broken pipe (os error 32)");

  // /proc/self is resolved by the process that reads it, so cat prints its own signal state and
  // not ours.
  auto child = must_spawn("/bin/cat", {"/proc/self/status"}, {Stdio::null_device, Stdio::pipe, Stdio::null_device});
  std::string status = read_all(*child.take_stdout());
  auto at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // The label with its tab is 8 characters long, and 16 hex digits follow. Signal n is bit n - 1,
  // so SIGPIPE, 13, is 0x1000. An ignored signal stays ignored across exec unless it is reset for
  // the child.
  unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace mirvel::platform
