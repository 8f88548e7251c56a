#include <windows.h>

#include "platform/os_error.h"
#include "platform/processes_windows.h"

namespace mirvel::platform {

namespace {

// A duplicate of the child's process handle, with the rights to wait for it and end it only.
class WindowsExitWatch : public ExitWatchBackend {
public:
  explicit WindowsExitWatch(OwnedHandle process) : process_(std::move(process)) {}
  Status wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return last_os_error();
    return ok_status();
  }
  Status kill() override {
    if (::TerminateProcess(process_.get(), 1)) return ok_status();
    // An exited process refuses the end.
    Error why = last_os_error();
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return ok_status();
    return why;
  }

private:
  OwnedHandle process_;
};

// A child held by its process handle, so its id cannot be reused while we hold it, in a job of
// its own that ends it and whatever it started when the job's last handle closes.
class WindowsChild : public ChildProcessBackend {
public:
  WindowsChild(StartedProcess started, OwnedHandle job, bool own_group)
      : process_(std::move(started.process)), job_(std::move(job)), pid_(started.pid), own_group_(own_group) {}
  ~WindowsChild() override {
    if (!ended_ && !detached_) (void)kill_and_wait();
  }
  uint32_t pid() const override { return pid_; }

  Result<std::unique_ptr<ExitWatchBackend>> watch() override {
    if (ended_ || detached_) return os_error(static_cast<int>(ERROR_INVALID_HANDLE));
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), process_.get(), ::GetCurrentProcess(), &copy,
                           SYNCHRONIZE | PROCESS_TERMINATE, FALSE, 0)) {
      return last_os_error();
    }
    return std::unique_ptr<ExitWatchBackend>(std::make_unique<WindowsExitWatch>(OwnedHandle(copy)));
  }

  Result<std::optional<ExitStatus>> try_wait() override {
    if (ended_) return std::optional<ExitStatus>(status_);
    DWORD r = ::WaitForSingleObject(process_.get(), 0);
    if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (r != WAIT_OBJECT_0) return last_os_error();
    if (auto s = collect(); !s) return std::move(s).error();
    return std::optional<ExitStatus>(status_);
  }

  Result<ExitStatus> wait() override {
    if (ended_) return status_;
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return last_os_error();
    if (auto s = collect(); !s) return std::move(s).error();
    return status_;
  }

  Result<ExitStatus> kill_and_wait() override {
    if (ended_) return status_;
    // An exited child refuses the end; the wait then gives its own status.
    Error kill_error;
    bool kill_failed = !::TerminateProcess(process_.get(), 1);
    if (kill_failed) kill_error = last_os_error();
    if (::WaitForSingleObject(process_.get(), kill_failed ? 0 : INFINITE) != WAIT_OBJECT_0) {
      return kill_failed ? kill_error : last_os_error();
    }
    if (auto s = collect(); !s) return std::move(s).error();
    // What it started goes with it.
    job_.reset();
    return status_;
  }

  Status terminate() override {
    if (ended_) return ok_status();
    // A console break reaches the group the child leads; a child of no group of its own
    // shares ours, which the break would reach too, so it cannot be asked.
    if (!own_group_) return os_error(ERROR_NOT_SUPPORTED);
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) return last_os_error();
    return ok_status();
  }

  void detach() override {
    detached_ = true;
    // The job no longer ends what runs in it when it closes, so the child lives on past us.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      job_.reset();
    } else {
      (void)job_.release();  // held open instead, so the child lives at least as long as we do
    }
  }

private:
  Status collect() {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return last_os_error();
    status_ = ExitStatus{false, static_cast<int>(code)};
    ended_ = true;
    return ok_status();
  }

  OwnedHandle process_;
  OwnedHandle job_;
  uint32_t pid_;
  bool own_group_;
  bool ended_ = false;
  bool detached_ = false;
  ExitStatus status_;
};

Result<OwnedHandle> kill_on_close_job() {
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.is_open()) return last_os_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return last_os_error();
  }
  return job;
}

}  // namespace

Result<ChildProcess> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const SpawnOptions& options) {
  auto command_line = command_line_of(program, args);
  if (!command_line) return std::move(command_line).error();
  StartPlan plan;
  plan.program = program;
  plan.command_line = std::move(*command_line);
  if (options.environment) {
    auto block = environment_block_of(*options.environment);
    if (!block) return std::move(block).error();
    plan.environment = std::move(*block);
  }

  // The child's ends are closed here once it has them; ours stay uninheritable.
  std::optional<PipeWriteEnd> in_parent;
  std::optional<PipeReadEnd> out_parent, err_parent;
  OwnedHandle in_child, out_child, err_child, append;
  auto plan_stream = [&](Stdio mode, DWORD which, OwnedHandle& child_end) -> Status {
    const bool is_input = which == STD_INPUT_HANDLE;
    switch (mode) {
      case Stdio::inherit:
        child_end = inheritable_std_handle(which);
        return ok_status();
      case Stdio::null_device: {
        auto h = open_null_device(is_input);
        if (!h) return std::move(h).error();
        child_end = std::move(*h);
        return ok_status();
      }
      case Stdio::append_file: {
        if (is_input) return os_error(ERROR_INVALID_PARAMETER);
        if (!append.is_open()) {
          auto h = open_append_file(options.output_file);
          if (!h) return std::move(h).error();
          append = std::move(*h);
        }
        return ok_status();
      }
      case Stdio::pipe: {
        auto p = make_pipe_handles(is_input ? ChildEnd::read : ChildEnd::write);
        if (!p) return std::move(p).error();
        if (is_input) {
          child_end = std::move(p->read);
          in_parent.emplace(pipe_write_end(std::move(p->write)));
        } else {
          child_end = std::move(p->write);
          (which == STD_OUTPUT_HANDLE ? out_parent : err_parent).emplace(pipe_read_end(std::move(p->read)));
        }
        return ok_status();
      }
    }
    return ok_status();
  };
  if (auto s = plan_stream(options.in, STD_INPUT_HANDLE, in_child); !s) return std::move(s).error();
  if (auto s = plan_stream(options.out, STD_OUTPUT_HANDLE, out_child); !s) return std::move(s).error();
  if (auto s = plan_stream(options.err, STD_ERROR_HANDLE, err_child); !s) return std::move(s).error();
  plan.std_in = in_child.get();
  plan.std_out = options.out == Stdio::append_file ? append.get() : out_child.get();
  plan.std_err = options.err == Stdio::append_file ? append.get() : err_child.get();

  auto job = kill_on_close_job();
  if (!job) return std::move(job).error();
  // Suspended until it is in the job, so nothing it starts can escape it.
  plan.flags = CREATE_SUSPENDED | (options.own_process_group ? CREATE_NEW_PROCESS_GROUP : 0);
  auto started = start_process(plan);
  if (!started) return std::move(started).error();
  if (!::AssignProcessToJobObject(job->get(), started->process.get())) {
    Error e = last_os_error();
    ::TerminateProcess(started->process.get(), 1);
    ::WaitForSingleObject(started->process.get(), INFINITE);
    return e;
  }
  if (::ResumeThread(started->thread.get()) == static_cast<DWORD>(-1)) {
    Error e = last_os_error();
    job->reset();
    ::WaitForSingleObject(started->process.get(), INFINITE);
    return e;
  }
  started->thread.reset();
  return ChildProcess(std::make_unique<WindowsChild>(std::move(*started), std::move(*job), options.own_process_group), std::move(in_parent),
                      std::move(out_parent), std::move(err_parent));
}

ExitStatus killed_exit_status() { return {false, 1}; }

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails by itself.
void ignore_sigpipe() {}

}  // namespace mirvel::platform
