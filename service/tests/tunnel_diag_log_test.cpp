/*
 * Feeds in-memory streams through copy_tunnel_output into a log made by create_tunnel_log, then
 * compares the file on disk with what was sent. Two tests share one log between two copying
 * threads. Several check that a stream is read to its end even when its lines can no longer be
 * written.
 */
#include "service/tunnel_diag_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/testing/test_env.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_dir.h"
#include "service/tests/memory_source.h"

namespace mirvel::service {
namespace {

using testing::memory_source;
using platform::testing::read_file;

// One environment for the file's tests; a test that adds a fault clears it again.
platform::testing::TestEnv& test_env() {
  static platform::testing::TestEnv env;
  return env;
}
platform::Files& files() { return test_env().files(); }

// Sorted because the order in which two copiers' lines land in the file is not fixed; getline
// drops the line ends, so the expected lines carry none.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(TunnelDiagLogTest, CopiesLinesUnchangedButForTheLineEnd) {
  platform::testing::ScratchDir dir;
  auto log = create_tunnel_log(files(), dir.path() / "tunnel-diag.log");
  // Reads of 3 bytes make each line span several reads. The \r before a line end goes, the spaces
  // around a line stay, and the unfinished last line still gets its \n.
  copy_tunnel_output(log, memory_source("+0000 INFO started\r\n  [p3] -> x  \nlast\r", 3));
  EXPECT_EQ(read_file(dir.path() / "tunnel-diag.log"), "+0000 INFO started\n  [p3] -> x  \nlast\r\n");
}

TEST(TunnelDiagLogTest, TwoCopiersNeverInterleaveWithinALine) {
  platform::testing::ScratchDir dir;
  std::filesystem::path path = dir.path() / "tunnel-diag.log";
  auto log = create_tunnel_log(files(), path);
  std::string out, err;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    out += "out " + std::to_string(i) + std::string(300, 'o') + "\n";
    err += "err " + std::to_string(i) + std::string(300, 'e') + "\n";
    expected.push_back("out " + std::to_string(i) + std::string(300, 'o'));
    expected.push_back("err " + std::to_string(i) + std::string(300, 'e'));
  }
  std::sort(expected.begin(), expected.end());
  // A line is just over 300 bytes, so reads of 77 and 91 bytes deliver it in pieces, and the other
  // thread can run between them.
  std::thread a(copy_tunnel_output, log, memory_source(out, 77));
  std::thread b(copy_tunnel_output, log, memory_source(err, 91));
  // std::thread copied the handle, so from here only the copiers keep the log alive.
  log.reset();
  a.join();
  b.join();
  EXPECT_EQ(sorted_lines(read_file(path)), expected);
}

TEST(TunnelDiagLogTest, AtTheLimitBothCopiersDropLinesAndKeepReading) {
  platform::testing::ScratchDir dir;
  std::filesystem::path path = dir.path() / "tunnel-diag.log";
  auto log = create_tunnel_log(files(), path);
  auto out_log = std::make_shared<testing::SourceLog>();
  auto err_log = std::make_shared<testing::SourceLog>();
  std::string lines;
  // 400 lines of 1000 bytes make 400,000 per stream; the 800,000 together must exceed
  // DIAG_LOG_LIMIT for the test to reach it.
  for (int i = 0; i < 400; ++i) lines += std::string(999, 'x') + "\n";
  std::thread a(copy_tunnel_output, log, memory_source(lines, 8192, out_log));
  std::thread b(copy_tunnel_output, log, memory_source(lines, 8192, err_log));
  a.join();
  b.join();
  size_t size = read_file(path).size();
  EXPECT_GE(size, DIAG_LOG_LIMIT);
  EXPECT_LE(size, DIAG_LOG_LIMIT + 1000);  // at most one line past the limit
  EXPECT_TRUE(out_log->reached_end && err_log->reached_end);
  EXPECT_TRUE(out_log->released && err_log->released);
  // The file is closed at the limit although the test still holds the log.
  EXPECT_FALSE(log->file.has_value());
}

TEST(TunnelDiagLogTest, WithoutAFileOrAfterInvalidUtf8TheStreamIsStillDrained) {
  platform::testing::ScratchDir dir;
  auto missing = create_tunnel_log(files(), dir.path() / "no" / "such" / "tunnel-diag.log");
  EXPECT_FALSE(missing->file.has_value());
  auto source_log = std::make_shared<testing::SourceLog>();
  copy_tunnel_output(missing, memory_source(std::string(50000, 'a') + "\n", 8192, source_log));
  EXPECT_TRUE(source_log->reached_end);

  std::filesystem::path path = dir.path() / "tunnel-diag.log";
  auto log = create_tunnel_log(files(), path);
  source_log = std::make_shared<testing::SourceLog>();
  // The invalid line ends the writing for good: "later" is valid text and still does not reach the
  // file.
  copy_tunnel_output(log, memory_source("ok\n\xFF\nlater\n" + std::string(50000, 'b'), 1024,
                                        source_log));
  EXPECT_EQ(read_file(path), "ok\n");
  EXPECT_TRUE(source_log->reached_end);
}

// A write that fails loses its own line; the log stays open for the next ones and the stream
// is read to its end.
TEST(TunnelDiagLogTest, AFailedWriteLosesOnlyItsLine) {
  platform::testing::ScratchDir dir;
  const auto path = dir.path() / "tunnel-diag.log";
  auto log = create_tunnel_log(files(), path);
  // Each line is one append, so failing the second loses "two"; the path ties the fault to this
  // log.
  test_env().plan().fail_nth(platform::testing::kFilesFacility, "append_write", 2, {}, path.string());
  copy_tunnel_output(log, memory_source("one\ntwo\nthree\nfour\n", 4));
  test_env().plan().clear();
  EXPECT_EQ(read_file(path), "one\nthree\nfour\n");
}

}  // namespace
}  // namespace mirvel::service
