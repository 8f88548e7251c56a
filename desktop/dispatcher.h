#pragma once
// Where answers go home. A command's work may finish on a worker thread, but its answer is
// delivered on the thread of the loop that made the call (the GTK main loop in the shell, a test
// loop in tests): the page bridge may only be touched there. A Dispatcher is that loop's mailbox.
//
// The shell implements it over its main loop; EventLoop (event_loop.h) is our own for tests and
// tools.

#include <functional>

namespace mirvel::desktop {

class Dispatcher {
public:
  virtual ~Dispatcher() = default;

  // Queues `work` to run on the loop's thread, after the work posted before it. Safe from any
  // thread; never blocks and never runs `work` on the caller's stack, not even when the caller
  // is the loop's own thread. False when the loop has closed: `work` is then destroyed unrun,
  // on the caller's thread.
  virtual bool post(std::function<void()> work) = 0;
};

}  // namespace mirvel::desktop
