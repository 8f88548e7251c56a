/*
 * Plays a child process out of a FakeChildState shared by the test, the process handle and its
 * exit watches. An end comes from the test's exit() or from the holder's side through
 * end_killed(), and whichever comes first fixes the status for good. The state's mutex guards
 * every field, and its condition variable wakes the watches that wait for the end.
 */
#include "platform/testing/fake_child.h"

#include <cerrno>

#include "platform/os_error.h"

namespace mirvel::platform::testing {

// Waits on the shared state: the test's exit() or a kill from any side wakes it.
class FakeExitWatch : public ExitWatchBackend {
public:
  explicit FakeExitWatch(std::shared_ptr<FakeChildState> state) : state_(std::move(state)) {}
  Status wait() override {
    std::unique_lock lock(state_->mu_);
    // Tests the status before blocking, so a watch on a child that has already ended returns at
    // once.
    state_->ended_.wait(lock, [&] { return state_->exited_.has_value(); });
    return ok_status();
  }
  Status kill() override {
    std::lock_guard lock(state_->mu_);
    // A kill after the child's own exit changes nothing, so killed() stays false.
    if (!state_->exited_) state_->end_killed();
    return ok_status();
  }

private:
  std::shared_ptr<FakeChildState> state_;
};

class FakeChildBackend : public ChildProcessBackend {
public:
  FakeChildBackend(uint32_t pid, std::shared_ptr<FakeChildState> state) : pid_(pid), state_(std::move(state)) {}
  ~FakeChildBackend() override {
    std::lock_guard lock(state_->mu_);
    // Dropping the handle kills a child that still runs, unless it was detached; that also wakes
    // its watches.
    if (!state_->exited_ && !state_->detached_) state_->end_killed();
  }
  uint32_t pid() const override { return pid_; }
  Result<std::unique_ptr<ExitWatchBackend>> watch() override {
    // The watch shares the state rather than the handle, so it stays usable after the handle is
    // gone.
    return std::unique_ptr<ExitWatchBackend>(std::make_unique<FakeExitWatch>(state_));
  }
  Result<std::optional<ExitStatus>> try_wait() override {
    std::lock_guard lock(state_->mu_);
    ++state_->waits_;
    // Empty while the child runs; asking never ends it.
    return state_->exited_;
  }
  Result<ExitStatus> wait() override {
    std::lock_guard lock(state_->mu_);
    // Nothing will end a fake child while its holder waits.
    if (!state_->exited_) return os_error(EDEADLK);
    return *state_->exited_;
  }
  Result<ExitStatus> kill_and_wait() override {
    std::lock_guard lock(state_->mu_);
    if (!state_->exited_) state_->end_killed();
    // The status is set by now, either earlier or by end_killed() just above.
    return *state_->exited_;
  }
  Status terminate() override {
    std::lock_guard lock(state_->mu_);
    ++state_->terminations_;
    return ok_status();
  }
  void detach() override {
    std::lock_guard lock(state_->mu_);
    state_->detached_ = true;
  }

private:
  uint32_t pid_;
  std::shared_ptr<FakeChildState> state_;
};

// Does not lock, because its callers already hold the mutex and it is not recursive. Callers also
// check that the child has not ended, since this overwrites the status.
void FakeChildState::end_killed() {
  exited_ = killed_exit_status();
  killed_ = true;
  ended_.notify_all();
}

void FakeChildState::exit(ExitStatus status) {
  std::lock_guard lock(mu_);
  // The first end wins: an exit after a kill keeps the killed status.
  if (!exited_) exited_ = status;
  ended_.notify_all();
}

std::optional<ExitStatus> FakeChildState::exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

bool FakeChildState::killed() const {
  std::lock_guard lock(mu_);
  return killed_;
}

bool FakeChildState::detached() const {
  std::lock_guard lock(mu_);
  return detached_;
}

int FakeChildState::terminations() const {
  std::lock_guard lock(mu_);
  return terminations_;
}

int FakeChildState::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

ChildProcess fake_child(uint32_t pid, std::shared_ptr<FakeChildState> state) {
  return ChildProcess(std::make_unique<FakeChildBackend>(pid, std::move(state)), std::nullopt, std::nullopt,
                      std::nullopt);
}

}  // namespace mirvel::platform::testing
