/*
 * Holds append_log_line to the exact bytes it leaves in app.log: the stamp, the rule of one line
 * per call, the move to app.log.old and the quiet loss when there is nowhere to write. The
 * fixture's fake clock and scratch root make the output predictable, so whole files are compared
 * as text. Calls within a case build on the same files, so their order matters wherever the log is
 * not removed in between.
 */
#include "desktop/app_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "desktop/tests/app_log_fixture.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;

TEST_F(AppLogTest, LinesCarryALocalStampAndTheTextOnOneLine) {
  // Checked first, so that the log read below proves the first call made the folder itself.
  ASSERT_FALSE(fs::exists(log().parent_path()));
  append_log_line(env_, "прокси Windows: пробую включить на 10809");
  append_log_line(env_, "");
  append_log_line(env_, "first\nsecond");
  // 07:08:09 plus 17 hours passes midnight, so the date has to move to 03-06 along with the time.
  env_.fake_clock().advance(std::chrono::hours(17));
  append_log_line(env_, "late");
  EXPECT_EQ(slurp(log()),
            "2024-03-05 07:08:09 прокси Windows: пробую включить на 10809\n"
            "2024-03-05 07:08:09 \n"
            "2024-03-05 07:08:09 first second\n"
            "2024-03-06 00:08:09 late\n");

  // Undoes the 17-hour advance, so the offset alone explains the new hour: 07 + 3 = 10.
  env_.fake_clock().set_system_now(when_);
  env_.fake_clock().set_utc_offset(std::chrono::hours(3));  // three hours east
  fs::remove(log());
  append_log_line(env_, "x");
  EXPECT_EQ(slurp(log()), "2024-03-05 10:08:09 x\n");
}

// A text cannot start a line of its own that poses as the program's: every control character
// and line separator becomes a blank, and the rest stays as it was.
TEST_F(AppLogTest, ATextCannotPoseAsALineOfItsOwn) {
  // The number of blanks is part of the contract: CR LF gives two, while NEL (two bytes) and
  // U+2028 (three bytes) give one each. The explicit length 11 keeps the text after the NUL, and
  // the split literals stop a hex escape from swallowing the letter b or c that follows.
  struct Case {
    std::string what, text, written;
  } cases[] = {
      {"a forged line after a line feed", "x\n2024-03-05 07:08:09 прокси Windows включён",
       "x 2024-03-05 07:08:09 прокси Windows включён"},
      {"a carriage return that overwrites the line in a terminal", "ok\rпрокси Windows", "ok прокси Windows"},
      {"CR LF", "a\r\nb", "a  b"},
      {"NUL, tab, escape, DEL", std::string("a\0b\tc\x1b[2Kd\x7f", 11), "a b c [2Kd "},
      {"NEL and C1", "a\xc2\x85" "b\xc2\x9b" "c", "a b c"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a b c"},
      {"Cyrillic, an em dash and a flag stay", "Защищено — 🇩🇪 ok", "Защищено — 🇩🇪 ok"},
      {"a lone C2 lead byte and a cut separator stay", "a\xc2" "b\xe2\x80", "a\xc2" "b\xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the removal each case would be compared with the lines of the earlier ones too.
    fs::remove(log());
    append_log_line(env_, c.text);
    EXPECT_EQ(slurp(log()), "2024-03-05 07:08:09 " + c.written + "\n");
  }
}

TEST_F(AppLogTest, RotatesOnlyAboveTheLimit) {
  const std::string line = "2024-03-05 07:08:09 next\n";
  // An older generation is in place from the start, so the last check also shows that rotation
  // replaces it.
  spit(log().parent_path() / "app.log.old", "older generation");

  // The size is judged before the line is added: a file of exactly the limit still grows by this
  // 25-byte line, and the call after it finds the file too big.
  spit(log(), std::string(APP_LOG_ROTATE_BYTES, 'a'));
  append_log_line(env_, "next");
  EXPECT_EQ(fs::file_size(log()), APP_LOG_ROTATE_BYTES + line.size()) << "at the limit: appended";
  EXPECT_EQ(slurp(log().parent_path() / "app.log.old"), "older generation");

  append_log_line(env_, "next");  // now above: the big file becomes app.log.old
  EXPECT_EQ(slurp(log()), line);
  EXPECT_EQ(fs::file_size(log().parent_path() / "app.log.old"), APP_LOG_ROTATE_BYTES + line.size());
}

TEST_F(AppLogTest, WithoutADataFolderNothingIsWritten) {
  platform::ProcessEnvironment variables = root_.environment();
  // Leaves no variable to derive a data folder from: XDG_CONFIG_HOME and HOME serve Linux, APPDATA
  // serves Windows.
  variables.unset("XDG_CONFIG_HOME").set("HOME", "").unset("APPDATA");
  platform::testing::TestEnv homeless(variables);
  append_log_line(homeless, "lost");
  EXPECT_FALSE(fs::exists(log()));

  // A folder that cannot be made loses the line too, quietly.
  variables.set("XDG_CONFIG_HOME", (root_.dir() / "file").string()).set("APPDATA", (root_.dir() / "file").string());
  platform::testing::TestEnv blocked(variables);
  spit(root_.dir() / "file", "");
  append_log_line(blocked, "lost");
  // Still empty: the file standing where the folder should be was not taken for a log.
  EXPECT_EQ(slurp(root_.dir() / "file"), "");
}

}  // namespace
}  // namespace mirvel::desktop
