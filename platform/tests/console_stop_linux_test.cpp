/*
 * Raises real signals to check where they go while a ConsoleStopWatch lives and after it has
 * ended. Callbacks count in an atomic that the tests poll, so the callback need not have run by
 * the time raise returns. The last test uses a child process, because there the signal is meant to
 * kill.
 */
#include "platform/console_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testing/eventually.h"

namespace mirvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::nothing_happens_for;

TEST(ConsoleStopWatch, EachStopRequestReachesTheWatchInsteadOfEndingTheProcess) {
  std::atomic<int> stops{0};
  auto watch = ConsoleStopWatch::start([&] { ++stops; });
  ASSERT_TRUE(watch.ok()) << watch.error().joined();
  int expected = 0;
  // SIGTERM comes twice to show that the watch outlasts a request. Each is awaited before the
  // next, as equal pending signals can merge into one.
  for (int sig : {SIGINT, SIGTERM, SIGTERM}) {
    ASSERT_EQ(::raise(sig), 0);
    ++expected;
    EXPECT_TRUE(eventually([&] { return stops.load() == expected; })) << "signal " << sig;
  }
  // One owner of the requests at a time.
  EXPECT_FALSE(ConsoleStopWatch::start([] {}).ok());
}

TEST(ConsoleStopWatch, ARequestIgnoredAtTheStartStaysIgnored) {
  // Only reads the current handling, to put it back at the end.
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &old), 0);
  ::signal(SIGINT, SIG_IGN);
  {
    std::atomic<int> stops{0};
    auto watch = ConsoleStopWatch::start([&] { ++stops; });
    ASSERT_TRUE(watch.ok());
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(nothing_happens_for(200ms, [&] { return stops.load() != 0; }));
    // Ignoring SIGINT must not switch off the other request.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return stops.load() == 1; }));
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  // The watch has ended with its scope, and its end must not have replaced the ignore.
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGINT, &old, nullptr);
}

TEST(ConsoleStopWatch, OnceTheWatchEndsARequestEndsTheProcessAgain) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      auto watch = ConsoleStopWatch::start([] {});
      // Exit status 3 means the watch never started, while 0 means the process survived SIGTERM.
      if (!watch.ok()) ::_exit(3);
    }
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace mirvel::platform
