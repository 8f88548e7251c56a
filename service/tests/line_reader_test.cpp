/*
 * Feeds a LineReader from memory in pieces of chosen sizes and checks the lines it hands out, its
 * end of stream and the release of its source. One table of inputs runs at several read sizes, so
 * lines and their CR LF are cut at different places. The log shared with the source shows what the
 * reader did to it.
 */
#include "service/line_reader.h"

#include <gtest/gtest.h>

#include "service/tests/memory_source.h"

namespace mirvel::service {
namespace {

using testing::memory_source;

std::vector<std::string> all_lines(LineReader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) lines.emplace_back(line);
  return lines;
}

struct SplitCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

TEST(LineReaderTest, SplitsLinesWhateverTheReadSizes) {
  std::string long_line(3 * CORE_READ_BUFFER + 17, 'x');
  const SplitCase cases[] = {
      {"plain", "a\nb\n", {"a", "b"}},
      {"last line without LF", "a\nb", {"a", "b"}},
      {"empty lines are lines", "\n\na\n", {"", "", "a"}},
      {"CR LF ends a line", "a\r\nb\r\n", {"a", "b"}},
      {"only one CR goes", "a\r\r\n", {"a\r"}},
      {"a lone CR stays", "a\rb\n", {"a\rb"}},
      {"a final CR without LF stays", "abc\r", {"abc\r"}},
      {"nothing", "", {}},
      {"long lines are assembled", long_line + "\r\nend\n", {long_line, "end"}},
      {"long last line", "a\n" + long_line, {"a", long_line}},
  };
  for (const SplitCase& c : cases) {
    // Reads of 2 cut "a\r\nb\r\n" into "a\r", "\nb" and "\r\n": one CR comes without its LF, the
    // other with it.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, CORE_READ_BUFFER}) {
      LineReader reader(memory_source(c.bytes, chunk));
      EXPECT_EQ(all_lines(reader), c.lines) << c.name << ", reads of " << chunk;
    }
  }
}

TEST(LineReaderTest, ReadErrorEndsTheStreamAndDropsThePartLine) {
  // The reads give "a\nha" and "lf", then the error, so "half" is dropped although all its bytes
  // came.
  LineReader reader(memory_source("a\nhalf", 4, nullptr, /*fail_at_end=*/true));
  EXPECT_EQ(all_lines(reader), std::vector<std::string>{"a"});
  std::string_view line;
  EXPECT_FALSE(reader.next(line));
}

TEST(LineReaderTest, DrainReadsToTheEndAndCloseReleasesTheSource) {
  auto log = std::make_shared<testing::SourceLog>();
  LineReader reader(memory_source("first\n" + std::string(100000, 'y') + "\n", 1000, log));
  std::string_view line;
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "first");
  reader.drain();
  EXPECT_TRUE(log->reached_end);
  EXPECT_FALSE(reader.next(line));
  // Reaching the end is not enough: the flag is set when the source's state is destroyed.
  EXPECT_FALSE(log->released);
  reader.close();
  EXPECT_TRUE(log->released);
}

}  // namespace
}  // namespace mirvel::service
