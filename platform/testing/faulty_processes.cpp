/*
 * Asks a fault gate before starting, opening or listing processes, and wraps the child and
 * opened-process handles so that some of their later calls can fail too. A child keeps its program
 * path as subject, while an opened process goes by its id in decimal. Functions that answer no
 * Result turn a fault into a value of their own kind: a shell number or an empty list.
 */
#include "platform/testing/faulty_processes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mirvel::platform::testing {

namespace {

// A child whose waits may fail; its pipes were handed to the outer handle.
class FaultyChild : public GatedHandle<ChildProcessBackend, ChildProcess> {
public:
  using GatedHandle::GatedHandle;
  uint32_t pid() const override { return inner_.pid(); }
  // Only getting the watch can fail. Once handed out, its wait and kill are not gated.
  Result<std::unique_ptr<ExitWatchBackend>> watch() override {
    return pass("watch_exit", [&]() -> Result<std::unique_ptr<ExitWatchBackend>> {
      auto watch = inner_.watch_exit();
      if (!watch) return std::move(watch).error();
      // The inner child gives an ExitWatch handle but this method must answer a backend, so the
      // handle is put inside one that forwards to it.
      return std::unique_ptr<ExitWatchBackend>(std::make_unique<Forwarded>(std::move(*watch)));
    });
  }
  Result<std::optional<ExitStatus>> try_wait() override { return pass("try_wait", [&] { return inner_.try_wait(); }); }
  // This call and the ones below that end or release the child skip the gate, so a plan cannot
  // stop a test from cleaning up a child it started.
  Result<ExitStatus> wait() override { return inner_.wait(); }
  Result<ExitStatus> kill_and_wait() override { return inner_.kill_and_wait(); }
  Status terminate() override { return inner_.terminate(); }
  void detach() override { inner_.detach(); }

private:
  class Forwarded : public ExitWatchBackend {
  public:
    explicit Forwarded(ExitWatch inner) : inner_(std::move(inner)) {}
    Status wait() override { return inner_.wait(); }
    Status kill() override { return inner_.kill(); }

  private:
    ExitWatch inner_;
  };
};

class FaultyOpenedProcess : public GatedHandle<OpenedProcessBackend, OpenedProcess> {
public:
  using GatedHandle::GatedHandle;
  Result<std::filesystem::path> image_path() const override {
    return pass("image_path", [&] { return inner_.image_path(); });
  }
  Status kill() override { return pass("kill", [&] { return inner_.kill(); }); }
};

}  // namespace

// Arguments and options are not in the subject, so a rule for a program covers every way of
// starting it.
Result<ChildProcess> FaultyProcesses::spawn(const std::filesystem::path& program,
                                            const std::vector<std::string>& args, const SpawnOptions& options) {
  return gate_("spawn", program.string(), [&]() -> Result<ChildProcess> {
    auto inner = target_.spawn(program, args, options);
    if (!inner) return std::move(inner).error();
    // The pipes are taken out before inner is moved into the wrapper. The new outer ChildProcess
    // must own them, since callers take them from it and FaultyChild does not pass them on.
    auto in = inner->take_stdin();
    auto out = inner->take_stdout();
    auto err = inner->take_stderr();
    return ChildProcess(std::make_unique<FaultyChild>(gate_, program.string(), std::move(*inner)), std::move(in),
                        std::move(out), std::move(err));
  });
}

Result<Pipe> FaultyProcesses::make_pipe() {
  return gate_("make_pipe", {}, [&] { return target_.make_pipe(); });
}

Result<uint32_t> FaultyProcesses::spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const DetachedOptions& options) {
  return gate_("spawn_detached", program.string(), [&] { return target_.spawn_detached(program, args, options); });
}

std::intptr_t FaultyProcesses::shell_execute(const ShellExecuteRequest& request) {
  // The shell's answer is a number of its own, not a system error.
  auto shell_error = [](const Fault& f) {
    // A status of 5 is answered as 5; a status of 0 means none was given and becomes
    // kShellOtherError.
    return f.status != 0 ? static_cast<std::intptr_t>(f.status) : kShellOtherError;
  };
  return gate_.pass_or("shell_execute", request.file.string(), shell_error,
                       [&] { return target_.shell_execute(request); });
}

Result<std::vector<ProcessInfo>> FaultyProcesses::snapshot(SnapshotDetail detail) {
  return gate_("snapshot", {}, [&] { return target_.snapshot(detail); });
}

Result<OpenedProcess> FaultyProcesses::open(uint32_t pid) {
  return gate_("open", std::to_string(pid), [&]() -> Result<OpenedProcess> {
    auto inner = target_.open(pid);
    if (!inner) return std::move(inner).error();
    // Read before inner is moved into the wrapper below. The id is the subject of image_path and
    // kill, so a rule for process 42 is keyed "42" both for opening it and for using it.
    std::string subject = std::to_string(inner->pid());
    return OpenedProcess(pid, std::make_unique<FaultyOpenedProcess>(gate_, std::move(subject), std::move(*inner)));
  });
}

Result<ProcessUsage> FaultyProcesses::usage(uint32_t pid) {
  return gate_("usage", std::to_string(pid), [&] { return target_.usage(pid); });
}

Result<std::filesystem::path> FaultyProcesses::canonical_path(const std::filesystem::path& path) {
  return gate_("canonical_path", path.string(), [&] { return target_.canonical_path(path); });
}

// A fault looks the same to the caller as a desktop with no windows, since the list has no place
// for an error.
std::vector<TopLevelWindow> FaultyProcesses::top_level_windows() {
  return gate_.pass_or("top_level_windows", {}, answering(std::vector<TopLevelWindow>{}),
                       [&] { return target_.top_level_windows(); });
}

}  // namespace mirvel::platform::testing
