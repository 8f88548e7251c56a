#pragma once
// A child process with no process behind it, for logic that holds children and asks whether they
// have ended: it runs until the test ends it through its shared state (the child "exits") or the
// holder kills it, and the state tells what the holder did. Its id is the one given, never a
// real process's. A wait for it while it runs fails with EDEADLK instead of blocking forever.
//
// The state is shared between the test and the handle; both may use it from any thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace mirvel::platform::testing {

class FakeChildState {
public:
  // The child exits by itself with `status`; a later kill finds it ended.
  void exit(ExitStatus status);

  std::optional<ExitStatus> exited() const;
  bool killed() const;    // ended by kill_and_wait, by its handle's end or through an exit watch
  bool detached() const;
  int waits() const;      // try_wait calls
  int terminations() const;  // terminate calls; the child goes on running until it exits

private:
  friend class FakeChildBackend;
  friend class FakeExitWatch;
  // Ends it from the holder's side; mu_ held.
  void end_killed();

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::optional<ExitStatus> exited_;
  bool killed_ = false;
  bool detached_ = false;
  int waits_ = 0;
  int terminations_ = 0;
};

// A running child of id `pid` over `state`, with no pipes.
ChildProcess fake_child(uint32_t pid, std::shared_ptr<FakeChildState> state = std::make_shared<FakeChildState>());

}  // namespace mirvel::platform::testing
