/*
 * Emulates the Windows service control manager on Linux: a JSON config and a JSON status file
 * stand for each service, and a Unix socket carries its controls. Handles are plain values of a
 * name and access bits, so a call checks the bits and reads the files afresh. Config changes and
 * starts run under DbLock; start_service then takes StatusLock inside it, and that order must
 * stay. A started program has to report its own status and answer a ping before the start counts.
 * Failures carry Windows codes through winapi_error.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/processes_linux.h"
#include "platform/backend/file_replacement.h"
#include "platform/backend_linux.h"
#include "platform/fd_linux.h"
#include "platform/folder_creation_linux.h"
#include "platform/service_database_linux.h"
#include "platform/service_name.h"

namespace mirvel::platform {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace scm;
using namespace linux_scm;

namespace {

// The stand-in's rules in one place.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// Pause between two looks at the status file in start_service, so at most about 3000 looks fit
// into kStartTimeout.
constexpr auto kStartPoll = std::chrono::milliseconds(10);

// A code without a text here gets the default, but winapi_error appends the number, so it stays
// identifiable.
const char* win32_message(uint32_t code) {
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case kAccessDenied: return "Access is denied.";
    case kInvalidParameter: return "The parameter is incorrect.";
    case kCallNotImplemented: return "This function is not supported on this system.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case kInvalidServiceControl: return "The requested control is not valid for this service.";
    case kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kServiceAlreadyRunning: return "An instance of the service is already running.";
    case kServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kServiceNotActive: return "The service has not been started.";
    case kFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kServiceExists: return "The specified service already exists.";
    default: return "The service manager failed.";
  }
}

// The kinds Windows' own backend gives these codes.
ErrorKind win32_kind(uint32_t code) {
  switch (code) {
    case 2:
    case kServiceDoesNotExist: return ErrorKind::not_found;
    case kServiceExists: return ErrorKind::exists;
    case kAccessDenied: return ErrorKind::access_denied;
    case kServiceRequestTimeout: return ErrorKind::timed_out;
    // kServiceAlreadyRunning, kServiceNotActive and kServiceMarkedForDelete all end here; the kind
    // alone cannot tell them apart.
    default: return ErrorKind::other;
  }
}

bool is_root() { return ::geteuid() == 0; }

// A process id can be reused, so the start time must match too. If the record says 812 started at
// 5000 and today's 812 started at 91000, the service is gone.
bool alive(const StoredStatus& s) {
  auto st = process_start_time(s.status.process_id);
  return st && *st == s.start_time;
}

// The status as the manager reports it: a process that is gone has stopped.
ServiceStatusProcess effective_status(const ScmDirs& dirs, std::string_view name) {
  // No readable status file means the service has not been started; callers take the default
  // status as stopped.
  auto s = read_status(dirs, name);
  if (!s) return ServiceStatusProcess{};
  if (s->status.current_state == kStateStopped && s->dispatcher) {
    // As the service reported it, exit codes included.
    ServiceStatusProcess stopped;
    // Only the exit codes are carried over, so a caller does not see the process id of a run that
    // has ended.
    stopped.win32_exit_code = s->status.win32_exit_code;
    stopped.service_specific_exit_code = s->status.service_specific_exit_code;
    return stopped;
  }
  // A program that died without reporting leaves a record that still says running; the check of
  // the process overrides it.
  if (s->status.current_state == kStateStopped || !alive(*s)) return ServiceStatusProcess{};
  return s->status;
}

// Removes a service marked for deletion once it no longer runs.
void finish_delete_if_stopped(const ScmDirs& dirs, std::string_view name) {
  auto cfg = read_json(dirs.config_path(name));
  if (!cfg || !cfg->value("deleted", false)) return;
  if (effective_status(dirs, name).current_state != kStateStopped) return;
  std::error_code ec;
  // The config decides whether a service exists. Errors are ignored: while the config remains, the
  // next call that gets here tries again.
  fs::remove(dirs.config_path(name), ec);
  fs::remove(dirs.status_path(name), ec);
}

// Splits a command line by the Windows rules: blanks and tabs separate outside double quotes;
// 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a literal quote.
std::vector<std::string> split_command_line(std::string_view line) {
  // For example, `"/opt/my app/svc" -d "x\\" \"y` gives four arguments: `/opt/my app/svc`, `-d`,
  // `x\` and `"y`.
  std::vector<std::string> args;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    // An argument starts at any character that is not a blank, so `""` yields an empty argument. A
    // quote left open runs to the end of the line.
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          // After an even run the quote itself is not consumed; the next turn of the loop sees it
          // and toggles quoting.
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Keeps the MIRVEL_ settings of the registering process for later starts. kStartedByManager is
// left out because start_service sets it itself, with the service's name.
json recorded_environment(const ProcessEnvironment& environment) {
  json env = json::object();
  for (const auto& [key, value] : environment.with_prefix("MIRVEL_")) {
    if (key != kStartedByManager) env[key] = value;
  }
  return env;
}

// Gives a connected descriptor that the caller must close, or -1. deliver hands it to an OwnedFd.
int connect_control(const ScmDirs& dirs, std::string_view name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = dirs.socket_path(name).string();
  // The path needs room for its terminating zero, which the copy below includes; a path that
  // exactly fills sun_path is therefore refused.
  if (p.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  // Fails while nothing listens on the socket, which start_service takes as not ready yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Translates a failed spawn. A missing program gives 2, missing rights give kAccessDenied, and
// other causes are reported as a request timeout.
uint32_t errno_to_win32(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: return 2;
    case EACCES: case EPERM: return kAccessDenied;
    default: return kServiceRequestTimeout;
  }
}

// Root is checked when a handle is made; later methods look only at the access bits in it.
class LinuxServiceManager final : public ServiceManager {
public:
  LinuxServiceManager(const Paths& paths, const ProcessEnvironment& environment)
      : dirs_(paths), environment_(environment) {}

  // Only the right to create needs root. No system resource stands behind the handle, so there is
  // nothing to close.
  Result<ManagerHandle> open_manager(uint32_t access) override {
    if ((access & kManagerCreateService) && !is_root()) return winapi_error(kAccessDenied);
    return ManagerHandle{access};
  }

  Result<ServiceHandle> open_service(const ManagerHandle&, std::string_view name,
                                     uint32_t access) override {
    if (!valid_service_name(name)) return winapi_error(123);
    // Must come before the existence check, so that a marked service that has stopped is reported
    // as not existing.
    finish_delete_if_stopped(dirs_, name);
    if (!fs::exists(dirs_.config_path(name))) return winapi_error(kServiceDoesNotExist);
    // Rights that only read, such as kServiceQueryStatus, are open to every user. A request that
    // mixes in one of these bits is refused as a whole without root.
    constexpr uint32_t kChanges = kServiceChangeConfig | kServiceStart | kServiceStop | kServicePauseContinue | kServiceDelete;
    if ((access & kChanges) && !is_root()) return winapi_error(kAccessDenied);
    return ServiceHandle{std::string(name), access};
  }

  Result<ServiceHandle> create_service(const ManagerHandle& manager,
                                       const ServiceRegistration& r, uint32_t access) override {
    if (!(manager.access & kManagerCreateService) || !is_root()) {
      return winapi_error(kAccessDenied);
    }
    if (!valid_service_name(r.name) || !r.binary_path) return winapi_error(123);
    // Held from the existence check to the write, so that two creators cannot both find the name
    // free.
    DbLock lock(dirs_);
    // Frees the name of a deleted service that has stopped since; one that still runs gives
    // kServiceMarkedForDelete below.
    finish_delete_if_stopped(dirs_, r.name);
    if (fs::exists(dirs_.config_path(r.name))) {
      auto cfg = read_json(dirs_.config_path(r.name));
      if (cfg && cfg->value("deleted", false)) return winapi_error(kServiceMarkedForDelete);
      // A config that exists but cannot be parsed also counts as an existing service and is not
      // overwritten.
      return winapi_error(kServiceExists);
    }
    json cfg = {{"display_name", r.display_name.value_or(r.name)},
                {"service_type", r.service_type.value_or(kOwnProcessType)},
                {"start_type", r.start_type.value_or(kDemandStart)},
                {"error_control", r.error_control.value_or(kErrorControlNormal)},
                {"binary_path", *r.binary_path},
                {"description", ""},
                {"deleted", false},
                {"environment", recorded_environment(environment_)}};
    if (!write_json(dirs_.config_path(r.name), cfg)) return winapi_error(kAccessDenied);
    return ServiceHandle{r.name, access};
  }

  // Merges into the stored object: fields the registration leaves out keep their values. The
  // environment is the exception, replaced whole by the current MIRVEL_ variables. A running
  // service is unaffected until its next start, when the config is read again.
  Status change_config(const ServiceHandle& h, const ServiceRegistration& r) override {
    if (!(h.access & kServiceChangeConfig)) return winapi_error(kAccessDenied);
    DbLock lock(dirs_);
    auto cfg = read_json(dirs_.config_path(h.name));
    if (!cfg) return winapi_error(kServiceDoesNotExist);
    if (cfg->value("deleted", false)) return winapi_error(kServiceMarkedForDelete);
    if (r.display_name) (*cfg)["display_name"] = *r.display_name;
    if (r.service_type) (*cfg)["service_type"] = *r.service_type;
    if (r.start_type) (*cfg)["start_type"] = *r.start_type;
    if (r.error_control) (*cfg)["error_control"] = *r.error_control;
    if (r.binary_path) (*cfg)["binary_path"] = *r.binary_path;
    (*cfg)["environment"] = recorded_environment(environment_);
    if (!write_json(dirs_.config_path(h.name), *cfg)) return winapi_error(kAccessDenied);
    return ok_status();
  }

  // create_service stores an empty description, so the text arrives through this separate call.
  Status set_description(const ServiceHandle& h, std::string_view description) override {
    if (!(h.access & kServiceChangeConfig)) return winapi_error(kAccessDenied);
    DbLock lock(dirs_);
    auto cfg = read_json(dirs_.config_path(h.name));
    if (!cfg) return winapi_error(kServiceDoesNotExist);
    (*cfg)["description"] = std::string(description);
    if (!write_json(dirs_.config_path(h.name), *cfg)) return winapi_error(kAccessDenied);
    return ok_status();
  }

  Result<ServiceStatusProcess> query_status(const ServiceHandle& h) override {
    if (!(h.access & kServiceQueryStatus)) return winapi_error(kAccessDenied);
    ServiceStatusProcess s = effective_status(dirs_, h.name);
    // delete_service only marks a running service; a later query that sees it stopped completes
    // the removal. The status was read before, so the exit codes are still returned this once.
    if (s.current_state == kStateStopped) finish_delete_if_stopped(dirs_, h.name);
    return s;
  }

  // Spawns the program, records it as pending, then waits for its own report. The lock is held
  // throughout, so two callers cannot start it twice; the program must not need the same lock
  // before it has reported.
  Status start_service(const ServiceHandle& h) override {
    if (!(h.access & kServiceStart)) return winapi_error(kAccessDenied);
    DbLock lock(dirs_);
    auto cfg = read_json(dirs_.config_path(h.name));
    if (!cfg) return winapi_error(kServiceDoesNotExist);
    if (cfg->value("deleted", false)) return winapi_error(kServiceMarkedForDelete);
    if (effective_status(dirs_, h.name).current_state != kStateStopped) {
      return winapi_error(kServiceAlreadyRunning);
    }
    // A config without a binary path gives an empty line, hence no arguments and error 2.
    std::vector<std::string> args = split_command_line(cfg->value("binary_path", std::string()));
    if (args.empty()) return winapi_error(2);

    // The program gets this fixed environment plus the recorded variables, and nothing else from
    // the calling process.
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "LANG=C.UTF-8", "HOME=/", std::string(kStartedByManager) + "=" + h.name};
    if (auto recorded = cfg->find("environment"); recorded != cfg->end() && recorded->is_object()) {
      for (auto& [k, v] : recorded->items()) {
        // Other JSON types are skipped, since reading one as a string would throw.
        if (v.is_string()) env.push_back(k + "=" + v.get<std::string>());
      }
    }
    std::error_code ec;
    (void)create_folders(dirs_.ctl, 0755);
    // A socket file left by the last run would make the new program's bind fail. Removing it after
    // the spawn could delete the new socket.
    fs::remove(dirs_.socket_path(h.name), ec);

    auto pid = spawn_detached(args, env, dirs_.log_path(h.name));
    if (!pid) return std::move(pid).error();
    StoredStatus st;
    st.status.current_state = kStateStartPending;
    st.status.process_id = *pid;
    // Zero if the process has already ended; alive then finds no such process and the record reads
    // as stopped.
    st.start_time = process_start_time(*pid).value_or(0);
    // The service may have reported already; never overwrite its own report, also not one that
    // comes between the look and the write.
    {
      StatusLock status_lock(dirs_);
      auto existing = read_status(dirs_, h.name);
      // A record with another process id comes from an earlier run and is replaced.
      if (!existing || existing->status.process_id != *pid) write_status(dirs_, h.name, st);
    }

    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = read_status(dirs_, h.name);
      // The process id rules out a report from an earlier run.
      if (s && s->status.process_id == *pid && s->dispatcher) {
        // A service that has already finished can no longer answer, so its stopped report is
        // enough. Otherwise any answer to the ping will do; its value is not looked at.
        if (s->status.current_state == kStateStopped || deliver(dirs_, h.name, kPing, deadline)) return ok_status();
      }
      if (!process_start_time(*pid)) {
        // Looks once more, because the program may have reported and ended after the read above.
        // Without this a very short run would count as failed.
        auto last = read_status(dirs_, h.name);
        if (last && last->dispatcher && last->status.process_id == *pid) return ok_status();
        // Ended without a report, so there is no point in waiting out the deadline.
        return winapi_error(kServiceRequestTimeout);
      }
      std::this_thread::sleep_for(kStartPoll);
    }
    return winapi_error(kServiceRequestTimeout);
  }

  // Takes no DbLock, so a control does not have to wait behind a start in progress.
  Result<ServiceStatusProcess> control_service(const ServiceHandle& h, uint32_t control) override {
    uint32_t needed = control == kControlStop          ? kServiceStop
                      : control == kControlInterrogate ? kServiceInterrogate
                                                               : kServicePauseContinue;
    if (!(h.access & needed)) return winapi_error(kAccessDenied);
    if (control == kControlShutdown || control == 0) return winapi_error(kInvalidParameter);
    ServiceStatusProcess s = effective_status(dirs_, h.name);
    // Checked before the accepted bits, so that a stopped service gives kServiceNotActive and not
    // kInvalidServiceControl.
    if (s.current_state == kStateStopped) return winapi_error(kServiceNotActive);
    // With only kAcceptStop set, a stop passes and a pause is refused. Interrogate needs no bit,
    // and codes not listed here are refused.
    bool accepted = control == kControlInterrogate ||
                    (control == kControlStop && (s.controls_accepted & kAcceptStop)) ||
                    ((control == kControlPause || control == kControlContinue) &&
                     (s.controls_accepted & kAcceptPauseContinue));
    if (!accepted) return winapi_error(kInvalidServiceControl);
    auto answer = deliver(dirs_, h.name, control, std::chrono::steady_clock::now() + kControlTimeout);
    // A failed connection, a broken exchange and a passed deadline all look the same here.
    if (!answer) return winapi_error(kServiceRequestTimeout);
    if (*answer != kNoError) return winapi_error(*answer);
    // Read again after the answer; it shows the effect of the control only if the service wrote
    // its status before answering.
    return effective_status(dirs_, h.name);
  }

  // Marks first, then removes at once if the service is stopped. A second call gives
  // kServiceMarkedForDelete while it still runs and kServiceDoesNotExist once the files are gone.
  Status delete_service(const ServiceHandle& h) override {
    if (!(h.access & kServiceDelete)) return winapi_error(kAccessDenied);
    DbLock lock(dirs_);
    auto cfg = read_json(dirs_.config_path(h.name));
    if (!cfg) return winapi_error(kServiceDoesNotExist);
    if (cfg->value("deleted", false)) return winapi_error(kServiceMarkedForDelete);
    (*cfg)["deleted"] = true;
    if (!write_json(dirs_.config_path(h.name), *cfg)) return winapi_error(kAccessDenied);
    finish_delete_if_stopped(dirs_, h.name);
    return ok_status();
  }

private:
  // Starts the service program detached, stdin from /dev/null, output appended to the service's
  // log, in "/". Gives its process id.
  static Result<uint32_t> spawn_detached(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env, const fs::path& log) {
    DetachedOptions options;
    options.environment = env;
    options.null_stdin = true;
    options.output = DetachedOptions::Output::append_file;
    options.output_file = log;
    options.working_dir = "/";
    int err = 0;
    // Needs at least one argument, which start_service has checked. The qualifier is required:
    // without it the name would find this member function.
    auto pid = platform::spawn_detached(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                                        options, &err);
    if (!pid) return winapi_error(errno_to_win32(err));
    return *pid;
  }

  const ScmDirs dirs_;
  // Read when a service is created or changed; start_service uses the copy stored in the config
  // instead.
  const ProcessEnvironment environment_;
};

}  // namespace

namespace linux_scm {

// Waits until the lock is free. The lock belongs to this opening of the file, so taking the same
// one twice in a thread would block forever; finish_delete_if_stopped takes none because its
// callers may hold it.
FileLock::FileLock(const ScmDirs& dirs, const char* file) {
  (void)create_folders(dirs.db, 0755);
  // O_CLOEXEC matters here: a service started under the lock would otherwise inherit the
  // descriptor and keep the lock held.
  fd_ = ::open((dirs.db / file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

// Closing releases the lock. The file stays, since deleting it could let two processes lock
// different files under one name.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// A missing, unreadable or malformed file and one that holds no object all give nullopt, which
// callers treat as absent.
std::optional<json> read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // The last argument turns exceptions off; bad input comes back as a discarded value.
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The files are readable by all so that users without root can query services.
bool write_json(const fs::path& p, const json& j) {
  (void)create_folders(p.parent_path(), 0755);
  return replace_file(p, j.dump(), FileAccess::readable_by_all).ok();
}

std::optional<uint64_t> process_start_time(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The program name stands in parentheses and may itself hold blanks or `)`, as in `812 (my) app)
  // S 1`, so fields are counted from the last one.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  rest >> state;
  // A zombie keeps its entry in /proc until it is reaped, but no longer runs.
  if (state == "Z" || state == "X") return std::nullopt;
  std::string field;
  // The state was field 3; these 18 reads leave the stream at field 22, the start time.
  for (int i = 4; i < 22; ++i) rest >> field;  // fields 4..21
  uint64_t start = 0;
  rest >> start;
  return start;
}

std::optional<StoredStatus> read_status(const ScmDirs& dirs, std::string_view name) {
  auto j = read_json(dirs.status_path(name));
  if (!j) return std::nullopt;
  StoredStatus s;
  // Missing keys get defaults instead of failing: without a state the service reads as stopped.
  s.status.current_state = j->value("state", kStateStopped);
  s.status.controls_accepted = j->value("accepted", 0u);
  s.status.win32_exit_code = j->value("exit", 0u);
  s.status.service_specific_exit_code = j->value("service_exit", 0u);
  s.status.process_id = j->value("pid", 0u);
  s.start_time = j->value("start_time", uint64_t{0});
  s.dispatcher = j->value("dispatcher", false);
  return s;
}

// The keys must match those in read_status; a renamed one would silently read as its default.
bool write_status(const ScmDirs& dirs, std::string_view name, const StoredStatus& s) {
  json j = {{"state", s.status.current_state},   {"accepted", s.status.controls_accepted},
            {"exit", s.status.win32_exit_code}, {"service_exit", s.status.service_specific_exit_code},
            {"pid", s.status.process_id},
            {"start_time", s.start_time},       {"dispatcher", s.dispatcher}};
  return write_json(dirs.status_path(name), j);
}

// Succeeds only with exactly n bytes. The deadline covers the whole read, not each piece.
bool read_all(int fd, void* data, size_t n, Deadline deadline) {
  char* p = static_cast<char*>(data);
  while (n) {
    auto ready = wait_ready(fd, POLLIN, deadline);
    if (!ready || !*ready) return false;
    // Even after a ready signal recv could block; MSG_DONTWAIT sends the loop back to the wait,
    // which knows the deadline.
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero means the other side closed before all bytes came.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One connection carries one control: four bytes out, four bytes back. nullopt means no full
// answer, while a refusal by the service is an answer with its code.
std::optional<uint32_t> deliver(const ScmDirs& dirs, std::string_view name, uint32_t control, Deadline deadline) {
  OwnedFd fd(connect_control(dirs, name));
  if (!fd.is_open()) return std::nullopt;
  uint32_t answer = 0;
  // Sent in the machine's own byte order, which both ends share because a Unix socket is local.
  std::string_view bytes(reinterpret_cast<const char*>(&control), sizeof control);
  if (!write_all_to(fd.get(), bytes, deadline).ok()) return std::nullopt;
  if (!read_all(fd.get(), &answer, sizeof answer, deadline)) return std::nullopt;
  return answer;
}

}  // namespace linux_scm

// Code 2, for example, gives the text "The system cannot find the file specified. (os error 2)"
// and the kind not_found.
Error winapi_error(uint32_t code) {
  return Error(std::string(win32_message(code)) + " (os error " + std::to_string(code) + ")", win32_kind(code))
      .context("IO error in winapi call");
}

std::unique_ptr<ServiceManager> linux_backend::make_service_manager(const Paths& paths,
                                                                    const ProcessEnvironment& environment) {
  return std::make_unique<LinuxServiceManager>(paths, environment);
}

}  // namespace mirvel::platform
