/*
 * Passes each request for a child on to its backend and holds the parent's pipe ends beside it.
 * Without a backend, as after a move, waiting gives exit code 0, terminate succeeds and watch_exit
 * fails. Killing or detaching the child drops the pipe ends first.
 */
#include "platform/process.h"

#include "platform/os_error.h"

namespace mirvel::platform {

// Both fields must match: on Linux {true, 9} counts as killed, while a plain exit with code 9,
// {false, 9}, does not.
bool ExitStatus::killed() const { return *this == killed_exit_status(); }

ChildProcess::ChildProcess(std::unique_ptr<ChildProcessBackend> backend, std::optional<PipeWriteEnd> in,
                           std::optional<PipeReadEnd> out, std::optional<PipeReadEnd> err)
    : backend_(std::move(backend)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    backend_ = std::move(other.backend_);
    // A moved-from optional stays engaged, so exchange is what empties the other object's ends.
    in_ = std::exchange(other.in_, std::nullopt);
    out_ = std::exchange(other.out_, std::nullopt);
    err_ = std::exchange(other.err_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  // The pipes close before the child is ended, as kill_and_wait does.
  in_.reset();
  out_.reset();
  err_.reset();
  backend_.reset();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // An engaged optional means exited; an empty one would read as still running.
  if (!backend_) return std::optional<ExitStatus>(ExitStatus{});
  return backend_->try_wait();
}

Result<ExitWatch> ChildProcess::watch_exit() {
  if (!backend_) return os_error(ErrorKind::not_found);
  auto watch = backend_->watch();
  if (!watch) return std::move(watch).error();
  return ExitWatch(std::move(*watch));
}

Result<ExitStatus> ChildProcess::wait() {
  if (!backend_) return ExitStatus{};
  return backend_->wait();
}

Result<ExitStatus> ChildProcess::kill_and_wait() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (!backend_) return ExitStatus{};
  return backend_->kill_and_wait();
}

Status ChildProcess::terminate() {
  if (!backend_) return ok_status();
  return backend_->terminate();
}

void ChildProcess::detach() {
  in_.reset();
  out_.reset();
  err_.reset();
  // The backend is kept, so pid() still answers.
  if (backend_) backend_->detach();
}

}  // namespace mirvel::platform
