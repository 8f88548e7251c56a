#include "platform/testing/faulty_processes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mirvel::platform::testing {

namespace {

// The error of a failing call, or nullopt for one that goes through.
std::optional<Error> fails(FaultPlan& plan, std::string_view operation, std::string_view subject = {}) {
  return plan.check_system_error(kProcessesFacility, operation, subject);
}

// A child whose waits may fail; its pipes were handed to the outer handle.
class FaultyChild : public ChildProcessBackend {
public:
  FaultyChild(FaultPlan& plan, std::string subject, ChildProcess inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}
  uint32_t pid() const override { return inner_.pid(); }
  Result<std::unique_ptr<ExitWatchBackend>> watch() override {
    if (auto e = fails(plan_, "watch_exit", subject_)) return std::move(*e);
    auto watch = inner_.watch_exit();
    if (!watch) return std::move(watch).error();
    return std::unique_ptr<ExitWatchBackend>(std::make_unique<Forwarded>(std::move(*watch)));
  }
  Result<std::optional<ExitStatus>> try_wait() override {
    if (auto e = fails(plan_, "try_wait", subject_)) return std::move(*e);
    return inner_.try_wait();
  }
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

  FaultPlan& plan_;
  std::string subject_;
  ChildProcess inner_;
};

class FaultyOpenedProcess : public OpenedProcessBackend {
public:
  FaultyOpenedProcess(FaultPlan& plan, OpenedProcess inner)
      : plan_(plan), subject_(std::to_string(inner.pid())), inner_(std::move(inner)) {}
  Result<std::filesystem::path> image_path() const override {
    if (auto e = fails(plan_, "image_path", subject_)) return std::move(*e);
    return inner_.image_path();
  }
  Status kill() override {
    if (auto e = fails(plan_, "kill", subject_)) return std::move(*e);
    return inner_.kill();
  }

private:
  FaultPlan& plan_;
  std::string subject_;
  OpenedProcess inner_;
};

}  // namespace

Result<ChildProcess> FaultyProcesses::spawn(const std::filesystem::path& program,
                                            const std::vector<std::string>& args, const SpawnOptions& options) {
  if (auto e = fails(plan_, "spawn", program.string())) return std::move(*e);
  auto inner = target_.spawn(program, args, options);
  if (!inner) return std::move(inner).error();
  auto in = inner->take_stdin();
  auto out = inner->take_stdout();
  auto err = inner->take_stderr();
  return ChildProcess(std::make_unique<FaultyChild>(plan_, program.string(), std::move(*inner)), std::move(in),
                      std::move(out), std::move(err));
}

Result<Pipe> FaultyProcesses::make_pipe() {
  if (auto e = fails(plan_, "make_pipe")) return std::move(*e);
  return target_.make_pipe();
}

Result<uint32_t> FaultyProcesses::spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const DetachedOptions& options) {
  if (auto e = fails(plan_, "spawn_detached", program.string())) return std::move(*e);
  return target_.spawn_detached(program, args, options);
}

std::intptr_t FaultyProcesses::shell_execute(const ShellExecuteRequest& request) {
  if (auto f = plan_.check(kProcessesFacility, "shell_execute", request.file.string())) {
    return f->status != 0 ? static_cast<std::intptr_t>(f->status) : kShellOtherError;
  }
  return target_.shell_execute(request);
}

Result<std::vector<ProcessInfo>> FaultyProcesses::snapshot(SnapshotDetail detail) {
  if (auto e = fails(plan_, "snapshot")) return std::move(*e);
  return target_.snapshot(detail);
}

Result<OpenedProcess> FaultyProcesses::open(uint32_t pid) {
  if (auto e = fails(plan_, "open", std::to_string(pid))) return std::move(*e);
  auto inner = target_.open(pid);
  if (!inner) return std::move(inner).error();
  return OpenedProcess(pid, std::make_unique<FaultyOpenedProcess>(plan_, std::move(*inner)));
}

Result<ProcessUsage> FaultyProcesses::usage(uint32_t pid) {
  if (auto e = fails(plan_, "usage", std::to_string(pid))) return std::move(*e);
  return target_.usage(pid);
}

Result<std::filesystem::path> FaultyProcesses::canonical_path(const std::filesystem::path& path) {
  if (auto e = fails(plan_, "canonical_path", path.string())) return std::move(*e);
  return target_.canonical_path(path);
}

std::vector<TopLevelWindow> FaultyProcesses::top_level_windows() {
  if (plan_.check(kProcessesFacility, "top_level_windows")) return {};
  return target_.top_level_windows();
}

}  // namespace mirvel::platform::testing
