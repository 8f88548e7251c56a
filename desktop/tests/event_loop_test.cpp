/*
 * Exercises EventLoop as its users meet it: other threads post work, one thread drains it with run
 * or run_until, and quit and close end it. The vectors that posted work fills have no lock,
 * because that work is expected on the very thread that waits for it.
 */
#include "desktop/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mirvel::desktop {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopThreadInOrder) {
  EventLoop loop;
  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(loop.post([&, i] {
        order.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
      }));
    }
  });
  EXPECT_TRUE(loop.run_until([&] { return order.size() == 100; }, 10s));
  poster.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(EventLoopTest, PostFromTheLoopItselfRunsLaterNotInline) {
  EventLoop loop;
  std::vector<std::string> seen;
  loop.post([&] {
    loop.post([&] { seen.push_back("inner"); });
    seen.push_back("outer");  // the inner work has not run on our stack
  });
  EXPECT_TRUE(loop.run_until([&] { return seen.size() == 2; }, 10s));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(EventLoopTest, RunEndsOnQuitAndAClosedLoopRefusesWork) {
  EventLoop loop;
  // The post may land before or after run() is entered, and the loop must end either way.
  std::thread quitter([&] { loop.post([&] { loop.quit(); }); });
  loop.run();  // returns once the posted quit has run
  quitter.join();

  EXPECT_FALSE(loop.run_until([] { return false; }, 20ms));  // nothing comes: the bound ends it

  auto owned = std::make_shared<int>(1);
  // The queued closure holds a second reference, so a count back at 1 after close() shows that the
  // closure itself was destroyed, not merely skipped.
  loop.post([owned] {});
  loop.close();  // queued work is destroyed unrun
  EXPECT_EQ(owned.use_count(), 1);
  std::atomic<bool> ran = false;
  EXPECT_FALSE(loop.post([&] { ran = true; }));
  EXPECT_FALSE(loop.run_until([&] { return ran.load(); }, 20ms));
}

}  // namespace
}  // namespace mirvel::desktop
