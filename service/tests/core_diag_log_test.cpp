/*
 * Feeds made-up core output to core_diag_writer and checks its three results: the filtered log
 * file, the channel index in the shared cell, and the names handed over as failed. Several tests
 * go through run(), which scripts the clock reading by reading; the others call the writer
 * themselves with changed sinks or a watched source, to cover broken text, an unusable log and
 * folder links. The folder, the cell and the list of failed names live as long as one test, so a
 * test that loops over cases resets what it compares.
 */
#include "service/core_diag_log.h"

#include <gtest/gtest.h>

#include "service/diag_log_file.h"
#include "platform/testing/test_env.h"
#include "platform/testing/read_file.h"
#include "platform/testing/file_links.h"
#include "platform/testing/scratch_dir.h"
#include "service/tests/memory_source.h"

namespace mirvel::service {
namespace {

using testing::memory_source;
using platform::testing::read_file;

constexpr std::string_view HEADER = "--- какой канал под каким номером:\n";

class CoreDiagTest : public ::testing::Test {
protected:
  CoreDiagSinks sinks() {
    return CoreDiagSinks{&env_.files(), dir_.path(), [this] { return now_; },
                         [this](const std::string& name) { failed_.push_back(name); }};
  }
  std::string log() { return read_file(dir_.path() / "core-diag.log"); }

  // Runs the writer over `output`, with the clock set to each of `times` in turn as the reader
  // asks for it (the clock is read only for probe failures).
  void run(const std::vector<std::string>& names, const std::string& output,
           std::vector<uint64_t> times = {}) {
    size_t next = 0;
    CoreDiagSinks s = sinks();
    // The lambda refers to next and times, which are locals of this call, so the writer must be
    // done with the sinks before run returns. Once times is used up the clock falls back to now_.
    s.now = [&] { return next < times.size() ? times[next++] : now_; };
    core_diag_writer(names, cell_, memory_source(output, 5), s);
  }

  platform::testing::ScratchDir dir_;
  platform::testing::TestEnv env_;
  uint64_t now_ = 1'700'000'000'000;
  CurrentChannel cell_;
  std::vector<std::string> failed_;
};

TEST_F(CoreDiagTest, WritesTheTableThenTheFilteredLines) {
  // The index 1 comes from a line that is itself dropped, like the one routed to direct. "p 3"
  // with a space is no channel mark, so its line is logged and the cell stays at 1. A CRLF end is
  // logged as LF, the blank line is kept, and the unfinished last line gains a line feed.
  run({"Германия", "nl-1"},
      "xray 1.8 started\r\n"
      "2024/01/01 tcp:127.0.0.1:5 accepted tcp:x:443 [socks-in -> p1]\n"
      "2024/01/01 tcp:127.0.0.1:6 accepted tcp:y:443 [socks-in -> direct]\n"
      "[Info] app/dispatcher: [x -> p 3]\n"
      "\n"
      "last line without LF");
  EXPECT_EQ(log(), std::string(HEADER) +
                       "    p0 = Германия\n"
                       "    p1 = nl-1\n"
                       "xray 1.8 started\n"
                       "[Info] app/dispatcher: [x -> p 3]\n"
                       "\n"
                       "last line without LF\n");
  EXPECT_EQ(cell_.index.load(), 1);
  EXPECT_TRUE(failed_.empty());
}

TEST_F(CoreDiagTest, HeaderStandsEvenWhenXrayPrintsNothingAndTheCellKeepsMinusOne) {
  run({"only"}, "");
  EXPECT_EQ(log(), std::string(HEADER) + "    p0 = only\n");
  EXPECT_EQ(cell_.index.load(), -1);
}

TEST_F(CoreDiagTest, StoresWhateverIndexXrayNames) {
  // The cell is not checked against the channels; readers of it are (channel_in_use).
  run({"a"}, "[x -> p5]\n[x >> p9223372036854775808]\n");
  // 9223372036854775808 is 2^63, one more than INT64_MAX, and ends up as INT64_MIN. Readers
  // therefore have to go through channel_in_use with the number of channels: index 5 is refused
  // for 5 channels (0 to 4) and accepted for 6.
  EXPECT_EQ(cell_.index.load(), INT64_MIN);
  EXPECT_EQ(channel_in_use(cell_, 1), std::nullopt);
  cell_.index.store(5);
  EXPECT_EQ(channel_in_use(cell_, 5), std::nullopt);
  EXPECT_EQ(channel_in_use(cell_, 6), 5u);
  EXPECT_EQ(log(), std::string(HEADER) + "    p0 = a\n");  // marks are consumed, not logged
}

std::string probe(int index) {
  return "2024/01/01 [Warning] app/observatory: error ping https://www.google.com/gen_204 with p" +
         std::to_string(index) + ": timeout\n";
}

TEST_F(CoreDiagTest, ThreeProbeFailuresWithinTheWindowMarkTheChannelFailed) {
  std::string out = probe(2) + probe(2) + probe(2) + probe(2);
  // The third failure is exactly 120,000 ms after the first: still within the window.
  run({"a", "b", "c"}, out, {10'000, 50'000, 130'000, 130'001});
  // The mark is expected ahead of the third failure's own line, not after it.
  std::string mark = "    p2 провалил пробы подряд - снимаю с проверенных: c\n";
  EXPECT_EQ(log(), std::string(HEADER) + "    p0 = a\n    p1 = b\n    p2 = c\n" + probe(2) +
                       probe(2) + mark + probe(2) + probe(2));
  // One entry, not two: 50,000, 130,000 and 130,001 also fit in one window, so the fourth failure
  // would mark the channel again if the first mark did not start the count anew.
  EXPECT_EQ(failed_, std::vector<std::string>{"c"});
}

TEST_F(CoreDiagTest, ProbeCountsAreWindowedAndPerChannel) {
  struct Case {
    const char* name;
    std::vector<int> channels;
    std::vector<uint64_t> times;
    std::vector<std::string> failed;
  };
  // In "the oldest ages out", the failure at 0 is 120,001 ms old when the third arrives and no
  // longer counts; 60,000, 120,001 and 150,000 then make three. In "channels count apart", p0
  // reaches three on the fifth line while p1 stays at two. In the clock case, the failure stamped
  // 500,000 still counts when the clock reads 100,000, so the third line marks the channel.
  const Case cases[] = {
      {"failures more than 120 s apart", {0, 0, 0, 0}, {0, 120'001, 240'002, 360'003}, {}},
      {"the oldest ages out", {0, 0, 0, 0}, {0, 60'000, 120'001, 150'000}, {"a"}},
      {"channels count apart", {0, 1, 0, 1, 0}, {1, 2, 3, 4, 5}, {"a"}},
      {"a time ahead of the clock counts as new", {1, 1, 1}, {500'000, 100'000, 100'001}, {"b"}},
      {"six in a row mark twice", {1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6}, {"b", "b"}},
      {"an index past the channels is only logged", {2, 2, 2}, {1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    failed_.clear();
    std::string out;
    for (int ch : c.channels) out += probe(ch);
    run({"a", "b"}, out, c.times);
    EXPECT_EQ(failed_, c.failed) << c.name;
    // Each run starts the log afresh, so the search sees this case's text alone, without marks
    // from earlier cases.
    if (c.failed.empty()) {
      EXPECT_EQ(log().find("провалил"), std::string::npos) << c.name;
    }
  }
}

TEST_F(CoreDiagTest, AcceptedLinesNeverReachTheLogButStillCountAsProbes) {
  std::string accepted_probe = "observatory error ping accepted  with p0\n";
  // Three times are enough for four lines, because the last one is no probe failure. The filter
  // for accepted lines must not come before the probe count, or these failures would be lost along
  // with their lines.
  run({"a"}, accepted_probe + accepted_probe + accepted_probe + "x accepted y\n", {1, 2, 3});
  EXPECT_EQ(log(), std::string(HEADER) + "    p0 = a\n" +
                       "    p0 провалил пробы подряд - снимаю с проверенных: a\n");
  EXPECT_EQ(failed_, std::vector<std::string>{"a"});
}

TEST_F(CoreDiagTest, AtTheSizeLimitLoggingStopsWhileTrackingGoesOn) {
  std::string filler(999, 'f');
  std::string out;
  for (int i = 0; i < 300; ++i) out += filler + "\n";
  out += "[x -> p1]\n" + probe(0) + probe(0) + probe(0) + "after the limit\n";
  run({"a", "b"}, out, {1, 2, 3});
  std::string text = log();
  // The write that finds 262,144 bytes or more closes the log; the last write before it may
  // carry the file past the limit by one line.
  size_t head = HEADER.size() + std::string("    p0 = a\n    p1 = b\n").size();
  // Rounds up to whole filler lines of 1,000 bytes. The table takes 82 bytes in UTF-8, so 262
  // lines give 262,082, still under the limit, and the 263rd is written too, ending the file at
  // 263,082 bytes. The 300 lines supplied are more than enough to get there.
  size_t lines = (DIAG_LOG_LIMIT - head + 999) / 1000;
  EXPECT_EQ(text.size(), head + lines * 1000);
  EXPECT_GE(text.size(), DIAG_LOG_LIMIT);
  EXPECT_LT(text.size(), DIAG_LOG_LIMIT + 1000);
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_EQ(cell_.index.load(), 1);
  EXPECT_EQ(failed_, std::vector<std::string>{"a"});
}

TEST_F(CoreDiagTest, InvalidUtf8EndsTrackingButTheStreamIsDrained) {
  auto source_log = std::make_shared<testing::SourceLog>();
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The p1 mark and the three
  // failures come after that line, so a cell still at 0 and an empty failed list show that
  // tracking stopped there.
  std::string out = "[x -> p0]\nbad \xC3\x28 byte\n[x -> p1]\n" + probe(0) + probe(0) + probe(0) +
                    std::string(200000, 'z') + "\n";
  CoreDiagSinks s = sinks();
  core_diag_writer({"a", "b"}, cell_, memory_source(out, 4096, source_log), s);
  EXPECT_EQ(cell_.index.load(), 0);
  EXPECT_TRUE(failed_.empty());
  EXPECT_EQ(log(), std::string(HEADER) + "    p0 = a\n    p1 = b\n");
  // The long tail must still be read to its end and the source let go, even though nothing more is
  // logged or tracked.
  EXPECT_TRUE(source_log->reached_end);
  EXPECT_TRUE(source_log->released);
}

TEST_F(CoreDiagTest, WithoutALogFileTrackingGoesOn) {
  std::filesystem::path blocked = dir_.path() / "not-a-folder";
  ASSERT_TRUE(platform::testing::write_file(blocked, "").ok());
  struct Case {
    const char* what;
    std::filesystem::path data_dir;
    const char* failing;  // a files operation that fails every time, or none
  } cases[] = {
      {"a file in the folder's place", blocked / "data", nullptr},
      {"the log not created", dir_.path(), "create_append_file"},
      {"no write goes through", dir_.path(), "append_write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    failed_.clear();
    // Back to the "no channel" value, so that the 0 checked below has to come from this case and
    // not from the one before.
    cell_.index.store(-1);
    env_.plan().clear();
    if (c.failing) env_.plan().fail_every(platform::testing::kFilesFacility, c.failing);
    CoreDiagSinks s = sinks();
    s.data_dir = c.data_dir;
    core_diag_writer({"a"}, cell_, memory_source("[x -> p0]\n" + probe(0) + probe(0) + probe(0)), s);
    EXPECT_EQ(cell_.index.load(), 0);
    EXPECT_EQ(failed_, std::vector<std::string>{"a"});
  }
}

TEST_F(CoreDiagTest, ADataFolderThatIsALinkGetsNoLog) {
  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  CoreDiagSinks s = sinks();
  s.data_dir = dir_.path() / "linked";
  if (!platform::testing::make_folder_link(elsewhere, s.data_dir)) GTEST_SKIP() << "no links here (wine makes none)";
  // All three failures carry the same time, now_, which still counts as within the window.
  core_diag_writer({"a"}, cell_, memory_source("[x -> p0]\n" + probe(0) + probe(0) + probe(0)), s);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(cell_.index.load(), 0);
  EXPECT_EQ(failed_, std::vector<std::string>{"a"});
}

TEST_F(CoreDiagTest, CreatesTheDataFolderAndTruncatesAnOldLog) {
  CoreDiagSinks s = sinks();
  s.data_dir = dir_.path() / "new" / "data";
  ASSERT_TRUE(std::filesystem::create_directories(s.data_dir));
  // The old text is longer than the new log, so any of it left in place would show up in the full
  // comparison below.
  ASSERT_TRUE(platform::testing::write_file(s.data_dir / "core-diag.log", std::string(5000, 'o')).ok());
  core_diag_writer({}, cell_, memory_source("hello\n"), s);
  EXPECT_EQ(read_file(s.data_dir / "core-diag.log"), std::string(HEADER) + "hello\n");
  // Neither "fresh" nor "data" exists yet: the writer has to create both levels. With no channels
  // and no output, the header alone is expected.
  s.data_dir = dir_.path() / "fresh" / "data";
  core_diag_writer({}, cell_, memory_source(""), s);
  EXPECT_EQ(read_file(s.data_dir / "core-diag.log"), HEADER);
}

}  // namespace
}  // namespace mirvel::service
