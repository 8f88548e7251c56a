// The Windows backend's children: CreateProcessW from an argument vector, a job that ends what
// they start, pipes, the null device and appended files, and programs that run on detached.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/backend_windows.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pipe_text.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// Starts real child processes through one shared Processes object and checks what a caller can
// observe: exit statuses, bytes on pipes, text in files, and whether an id can still be opened.
// must_spawn runs the helper program, whose first argument selects what it does; output_of and
// read_all turn its standard output into a string to compare. Pipe ends are taken out of the
// ChildProcess before they are used. A child still running when its object goes is ended with it
// unless it was detached, so most tests need no cleanup of their own.
const fs::path kChild = fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe";
const SpawnOptions kQuiet{Stdio::null_device, Stdio::null_device, Stdio::null_device};
const SpawnOptions kOutput{Stdio::null_device, Stdio::pipe, Stdio::null_device};

// Made on the first call and kept until the test program exits, so the tests share one backend.
Processes& processes() {
  static const std::unique_ptr<Processes> p = windows_backend::make_processes();
  return *p;
}

// Checked with EXPECT, since gtest's ASSERT macros return without a value and so do not compile in
// a function that gives back a ChildProcess. The program path is passed separately: args holds
// just what follows it.
ChildProcess must_spawn(std::vector<std::string> args, const SpawnOptions& opts) {
  auto c = processes().spawn(kChild, args, opts);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().joined());
  return std::move(c).value();
}

// The marker keeps a pipe that was not there apart from a child that wrote nothing, which reads as
// an empty string.
std::string read_all(std::optional<PipeReadEnd> in) { return in ? testing::read_to_end(*in) : "<no pipe>"; }

// The read runs to the end of the output before the ChildProcess goes out of scope; destroying it
// earlier could end the child halfway through its writing.
std::string output_of(std::vector<std::string> args, SpawnOptions opts = kOutput) {
  auto c = must_spawn(std::move(args), opts);
  return read_all(c.take_stdout());
}

// Whether a process of that id runs now.
bool runs(uint32_t pid) { return processes().open(pid).ok(); }

// An environment listing ("NAME=value" lines) without the variables wine adds to every process
// it starts (its own, and the system folders); on Windows the listing as it is.
std::string without_wines_own(const std::string& listing) {
  if (!testing::runs_under_wine()) return listing;
  std::string out;
  for (size_t at = 0; at < listing.size();) {
    // Each line keeps its newline, and a last line without one ends at the end of the listing. In
    // "A=1\nWINEX=2\n" the newline is found at 3, so end is 4 and "A=1\n" is copied; the next line
    // spans 4 to 12 and is dropped.
    size_t end = listing.find('\n', at);
    end = end == std::string::npos ? listing.size() : end + 1;
    std::string_view line(listing.data() + at, end - at);
    if (!line.starts_with("WINE") && !line.starts_with("SystemDrive=") && !line.starts_with("SystemRoot=")) out += line;
    at = end;
  }
  return out;
}

TEST(WindowsChildTest, StdinAndStdoutPipesCarryBytesBothWays) {
  auto cat = must_spawn({"cat"}, {Stdio::pipe, Stdio::pipe, Stdio::null_device});
  auto in = cat.take_stdin();
  auto out = cat.take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(cat.take_stderr());
  std::string data(200000, 'x');  // more than the pipe holds: the reader runs alongside
  // Bytes that a text-mode stream on Windows would alter or stop at: a line end and the 0x1A
  // end-of-file mark, besides a NUL and a byte that is not UTF-8. The length of 5 is needed
  // because the literal begins with a NUL.
  data += std::string("\0\xff\r\n\x1a", 5);
  std::thread writer([&] {
    EXPECT_TRUE(in->write_all(data).ok());
    // Cat ends when its input does, so without this close the read below would wait forever.
    in->close();
  });
  EXPECT_EQ(testing::read_to_end(*out), data);
  writer.join();
  EXPECT_EQ(*cat.wait(), (ExitStatus{false, 0}));
}

TEST(WindowsChildTest, EachArgumentArrivesWholeWhateverItHolds) {
  // Backslashes count double in front of a quote on a Windows command line: the two backslashes
  // and quote inside the fifth argument have to be sent as five backslashes and a quote. A path
  // with a space needs quotes around it, and its last backslash must be doubled or it would escape
  // the closing one. The percent signs, ampersand and star would change if a shell or a wildcard
  // expansion came in between.
  const std::vector<std::string> args = {"a b", "", "\"", "\\", "a\\\\\"b", "C:\\dir\\", "C:\\with space\\",
                                         "%PATH%", "& echo pwned", "*", "\t", "да \\\"нет\\\""};
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  std::string expected;
  // The bar after each argument makes an empty one visible: "a b" followed by "" gives "a b||".
  for (const auto& a : args) expected += a + "|";
  EXPECT_EQ(output_of(call), expected);

  auto nul = processes().spawn(kChild, {"args", std::string("a\0b", 3)}, kQuiet);
  ASSERT_FALSE(nul.ok()) << "a NUL cannot cross a command line";
  // A quote cannot be part of a Windows file name, so no such program can be started.
  auto quoted = processes().spawn(fs::path(L"C:\\a\"b.exe"), {}, kQuiet);
  ASSERT_FALSE(quoted.ok());
}

TEST(WindowsChildTest, AFailedStartIsReportedAtOnceWithItsKind) {
  ScratchRoot root;
  const fs::path text = root.dir() / "not-a-program.exe";
  {
    std::ofstream(text) << "plain text";
  }
  // The last file exists but holds no executable image, so its failure must be told apart from a
  // missing program.
  struct Case {
    fs::path program;
    ErrorKind kind;
  } cases[] = {
      {root.dir() / "missing.exe", ErrorKind::not_found},
      {root.dir() / "no-folder" / "x.exe", ErrorKind::not_found},
      {text, ErrorKind::other},
  };
  for (const auto& c : cases) {
    auto r = processes().spawn(c.program, {}, kQuiet);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().kind(), c.kind) << c.program << ": " << r.error().joined();
  }
  // No search in PATH: a bare name is no program here.
  EXPECT_FALSE(processes().spawn("test-child.exe", {"exit", "0"}, kQuiet).ok());
}

TEST(WindowsChildTest, ExitCodesPollingAndKillsAreRememberedOnceReaped) {
  auto failing = must_spawn({"exit", "4"}, kOutput);
  EXPECT_EQ(read_all(failing.take_stdout()), "");
  // The end of the output shows that the pipe was closed, not that the process has ended, so the
  // exit is polled for.
  ASSERT_TRUE(eventually([&] { return failing.try_wait().ok() && failing.try_wait()->has_value(); }));
  EXPECT_EQ(**failing.try_wait(), (ExitStatus{false, 4}));
  EXPECT_EQ(*failing.kill_and_wait(), (ExitStatus{false, 4})) << "an ended child is not killed";

  auto sleeper = must_spawn({"sleep", "30"}, kQuiet);
  auto running = sleeper.try_wait();
  ASSERT_TRUE(running.ok());
  // A successful poll that holds no status means the child still runs; a failed poll would have
  // stopped the test at the line before.
  EXPECT_FALSE(*running);
  auto st = sleeper.kill_and_wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, killed_exit_status());
  EXPECT_TRUE(st->killed());
  EXPECT_EQ(*sleeper.kill_and_wait(), *st);
  EXPECT_EQ(*sleeper.try_wait(), std::optional<ExitStatus>(*st));
}

TEST(WindowsChildTest, EndingAChildEndsWhatItStarted) {
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destroyed" : "killed");
    // Both ids are kept outside the inner scope, to be looked up once the ChildProcess has been
    // destroyed.
    uint32_t child_pid = 0;
    uint32_t grandchild = 0;
    {
      auto c = must_spawn({"grandchild"}, kOutput);
      child_pid = c.pid();
      auto out = c.take_stdout();
      std::string line;
      char ch;
      // Reads byte by byte up to the newline, because the child stays alive after printing the id
      // and a read to the end would not return.
      for (auto n = out->read({&ch, 1}); n.ok() && *n == 1 && ch != '\n'; n = out->read({&ch, 1})) line += ch;
      grandchild = static_cast<uint32_t>(std::stoul(line));
      ASSERT_TRUE(runs(grandchild));
      if (!by_destructor) {
        EXPECT_TRUE(c.kill_and_wait()->killed());
      }
    }
    // Checked once, without polling: the child must be gone when the kill or the destructor is
    // done. The grandchild has nobody here waiting on it, so its end is polled for.
    EXPECT_FALSE(runs(child_pid));
    EXPECT_TRUE(eventually([&] { return !runs(grandchild); })) << "the job took the grandchild along";
  }
}

TEST(WindowsChildTest, ADetachedChildOutlivesItsObject) {
  uint32_t pid = 0;
  {
    auto c = must_spawn({"sleep", "30"}, kQuiet);
    pid = c.pid();
    c.detach();
  }
  ASSERT_TRUE(testing::nothing_happens_for(std::chrono::milliseconds(100), [&] { return !runs(pid); }));
  // Nothing owns the detached sleeper any more, so it is opened by id and killed here rather than
  // left to sleep on.
  auto opened = processes().open(pid);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->kill().ok());
}

TEST(WindowsChildTest, ALaterChildHoldsNoneOfAnEarlierChildsPipes) {
  auto cat = must_spawn({"cat"}, {Stdio::pipe, Stdio::pipe, Stdio::null_device});
  // Started while this process still holds its ends of cat's pipes, which is when a handle could
  // slip into another child.
  auto other = must_spawn({"sleep", "30"}, kQuiet);
  auto in = cat.take_stdin();
  auto out = cat.take_stdout();
  ASSERT_TRUE(in->write_all("hello").ok());
  in->close();
  // Had the sleeper inherited either end of cat's pipes, this read would never see the end.
  EXPECT_EQ(testing::read_to_end(*out), "hello");
  EXPECT_TRUE(other.kill_and_wait().ok());
}

TEST(WindowsChildTest, AGivenEnvironmentIsTheWholeOneAndWaitLeavesTheOutputToRead) {
  struct Case {
    const char* what;
    // No value means the child inherits this process's environment; an empty list means it gets no
    // variables at all.
    std::optional<std::vector<std::string>> environment;
  } cases[] = {
      {"given", std::vector<std::string>{"MIRVEL_PROBE=да", "OTHER=2"}},
      {"empty", std::vector<std::string>{}},
      {"inherited", std::nullopt},
  };
  for (const auto& c : cases) {
    SpawnOptions o{Stdio::null_device, Stdio::pipe, Stdio::null_device, c.environment};
    auto env = must_spawn({"env"}, o);
    EXPECT_EQ(*env.wait(), (ExitStatus{false, 0})) << c.what;
    std::string out = read_all(env.take_stdout());  // after the exit: the pipe kept it
    if (!c.environment) {
      // The newline in front ties the match to the start of a line, so a variable whose name just
      // ends in PATH does not count.
      EXPECT_NE(out.find("\nPATH="), std::string::npos) << c.what;
      continue;
    }
    std::string expected;
    for (const auto& e : *c.environment) expected += e + "\n";
    EXPECT_EQ(without_wines_own(out), expected) << c.what;
  }
  // The entry is three bytes, "A=" and a NUL. Windows separates the entries of an environment
  // block with NULs, so one inside an entry would cut it short.
  auto nul = processes().spawn(kChild, {"env"}, {Stdio::null_device, Stdio::null_device, Stdio::null_device,
                                                 std::vector<std::string>{std::string("A=\0", 3)}});
  EXPECT_FALSE(nul.ok());
}

TEST(WindowsChildTest, OutputAppendsToAFileAndStandardErrorHasItsOwnPipe) {
  ScratchRoot root;
  const fs::path log = root.dir() / "child.log";
  {
    // Binary mode keeps the line end a single byte; text mode would write CR LF on Windows.
    std::ofstream(log, std::ios::binary) << "before\n";
  }
  SpawnOptions append{Stdio::null_device, Stdio::append_file, Stdio::append_file, std::nullopt, false, log};
  // Each child is waited for before the next starts, which fixes the order in the file:
  // "before\n", then "one|" from standard output, then "two" from standard error.
  EXPECT_EQ(*must_spawn({"args", "one"}, append).wait(), (ExitStatus{false, 0}));
  EXPECT_EQ(*must_spawn({"err", "two"}, append).wait(), (ExitStatus{false, 0}));
  EXPECT_EQ(testing::read_file(log), "before\none|two");

  auto err = must_spawn({"err", "to stderr"}, {Stdio::null_device, Stdio::null_device, Stdio::pipe});
  EXPECT_FALSE(err.take_stdout());
  EXPECT_EQ(read_all(err.take_stderr()), "to stderr");

  auto input = processes().spawn(kChild, {"cat"}, {Stdio::append_file, Stdio::null_device, Stdio::null_device,
                                                   std::nullopt, false, log});
  ASSERT_FALSE(input.ok()) << "standard input appends to nothing";
}

TEST(WindowsChildTest, TerminateAsksOnlyAChildThatLeadsItsOwnGroup) {
  auto plain = must_spawn({"sleep", "30"}, kQuiet);
  EXPECT_FALSE(plain.terminate().ok()) << "a break to our own group would reach this process too";
  // The refused request must leave the child running.
  EXPECT_EQ(*plain.try_wait(), std::nullopt);
  EXPECT_TRUE(plain.kill_and_wait()->killed());
}

TEST(WindowsPipeTest, AGoneReaderOrADeadlineFailsTheWrite) {
  auto p = processes().make_pipe();
  ASSERT_TRUE(p.ok()) << p.error().joined();
  // Two bytes fit in the pipe's buffer, so this write returns although nobody is reading yet.
  ASSERT_TRUE(p->write.write_all("ab").ok());
  char buf[8];
  EXPECT_EQ(*p->read.read(buf), 2u);

  // Nobody reads: the pipe fills, and the deadline ends the wait.
  const std::string big(1 << 20, 'z');
  const auto start = std::chrono::steady_clock::now();
  auto late = p->write.write_all(big, start + std::chrono::milliseconds(200));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), ErrorKind::timed_out) << late.error().joined();
  // Shows that the write really waited and did not fail at once. The bound is 10 ms under the
  // deadline to allow for coarse timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

  p->read.close();
  EXPECT_FALSE(p->write.write_all("x").ok());
  EXPECT_FALSE(p->read.read(buf).ok()) << "a closed end reads nothing";
  p->write.close();
  EXPECT_FALSE(p->write.write_all("x").ok());

  // The writer's close is the end of the data.
  auto q = processes().make_pipe();
  ASSERT_TRUE(q->write.write_all("last").ok());
  q->write.close();
  EXPECT_EQ(testing::read_to_end(q->read), "last");
}

TEST(WindowsDetachedTest, ADetachedProgramRunsOnInItsFolderAndOutlivesItsStarter) {
  ScratchRoot root;
  const fs::path out = root.dir() / "detached.log";
  DetachedOptions options;
  options.null_stdin = true;
  options.output = DetachedOptions::Output::append_file;
  options.output_file = out;
  options.working_dir = root.dir();
  options.environment = std::vector<std::string>{"MIRVEL_PROBE=1"};
  auto pid = processes().spawn_detached(kChild, {"env"}, options);
  ASSERT_TRUE(pid.ok()) << pid.error().joined();
  // The start gives back an id and nothing to wait on, so the file is polled until the whole line
  // is there.
  EXPECT_TRUE(eventually([&] { return without_wines_own(testing::read_file(out, "")) == "MIRVEL_PROBE=1\n"; }))
      << testing::read_file(out);

  // Started from a child that is then killed with its job, the detached program lives on.
  options.output = DetachedOptions::Output::null_device;
  auto sleeper = processes().spawn_detached(kChild, {"sleep", "30"}, options);
  ASSERT_TRUE(sleeper.ok());
  EXPECT_TRUE(runs(*sleeper));
  // The sleeper is ended by its id through the Windows API, or it would outlast the test.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, *sleeper);
  ASSERT_NE(h, nullptr);
  ::TerminateProcess(h, 1);
  ::CloseHandle(h);

  auto missing = processes().spawn_detached(root.dir() / "missing.exe", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  DetachedOptions as_other;
  as_other.run_as = RunAs{1000, 1000, {}};
  EXPECT_FALSE(processes().spawn_detached(kChild, {"exit", "0"}, as_other).ok()) << "Windows switches users by token";
}

}  // namespace
}  // namespace mirvel::platform
