/*
 * Replays runs of crashes against a fake steady clock and compares the answers, crash by crash,
 * with the expected ones. Each case has its own clock and its own counter, so neither old crashes
 * nor a final refusal carry over to the next. The clock moves by the gap first, and its reading is
 * then handed to crashed(), which makes the result depend on those times alone.
 */
#include "shell/web_process_crashes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/fake_clock.h"

namespace mirvel::shell {
namespace {

using namespace std::chrono_literals;
using Answer = WebProcessCrashes::Answer;

struct Case {
  std::string name;
  // The pause before each crash, from the one before.
  std::vector<std::chrono::milliseconds> gaps;
  std::vector<Answer> answers;
};

TEST(WebProcessCrashes, ReloadsUntilMoreThanThreeEndWithinAMinuteThenGivesUpForGood) {
  // The two cases around the limit differ by one millisecond: 10 s + 10 s + 39999 ms puts the
  // fourth crash 59999 ms after the first and gives up, while 40 s puts it at 60000 ms, where the
  // first no longer counts.
  const std::vector<Case> cases = {
      {"one crash", {0ms}, {Answer::Reload}},
      {"three at once", {0ms, 0ms, 0ms}, {Answer::Reload, Answer::Reload, Answer::Reload}},
      {"the fourth within the minute", {0ms, 10s, 10s, 39999ms},
       {Answer::Reload, Answer::Reload, Answer::Reload, Answer::GiveUp}},
      // The first has left the window when the fourth comes: three within the minute.
      {"the fourth a minute after the first", {0ms, 10s, 10s, 40s},
       {Answer::Reload, Answer::Reload, Answer::Reload, Answer::Reload}},
      {"one every twenty seconds, for ever", {0ms, 20s, 20s, 20s, 20s, 20s, 20s},
       {Answer::Reload, Answer::Reload, Answer::Reload, Answer::Reload, Answer::Reload, Answer::Reload,
        Answer::Reload}},
      {"given up stays given up, even an hour on", {0ms, 1s, 1s, 1s, 1s, 3600s},
       {Answer::Reload, Answer::Reload, Answer::Reload, Answer::GiveUp, Answer::Nothing, Answer::Nothing}},
      {"a burst after a quiet hour", {0ms, 1s, 1s, 3600s, 1s, 1s, 1s},
       {Answer::Reload, Answer::Reload, Answer::Reload, Answer::Reload, Answer::Reload, Answer::Reload,
        Answer::GiveUp}},
  };
  for (const Case& c : cases) {
    platform::testing::FakeClock clock;
    WebProcessCrashes crashes;
    std::vector<Answer> got;
    for (auto gap : c.gaps) {
      clock.advance(gap);
      got.push_back(crashes.crashed(clock.steady_now()));
    }
    EXPECT_EQ(got, c.answers) << c.name;
  }
}

}  // namespace
}  // namespace mirvel::shell
