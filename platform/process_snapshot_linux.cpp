#include "platform/processes_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/unicode_text.h"
#include "platform/fd_linux.h"
#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

// What one read gives of a /proc file, at most `limit` bytes: these files are produced whole
// by the kernel at the first read.
std::string read_proc_file(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  OwnedFd owned(fd);
  std::string out(limit, '\0');
  ssize_t n;
  do {
    n = ::read(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Result<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return last_os_error();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The executable's path, or an error when it is unreadable or the file is gone.
Result<std::filesystem::path> exe_of(uint32_t pid) {
  auto link = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!link) return std::move(link).error();
  constexpr std::string_view deleted = " (deleted)";
  if (link->size() >= deleted.size() && link->ends_with(deleted)) return os_error(ENOENT);
  return std::filesystem::path(*link);
}

bool parse_pid(const char* s, uint32_t& pid) {
  if (*s == '\0') return false;
  uint64_t v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    if (v > UINT32_MAX) return false;
  }
  pid = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

Result<std::vector<ProcessInfo>> process_snapshot(SnapshotDetail detail) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return last_os_error();
  std::vector<ProcessInfo> out;
  while (dirent* e = ::readdir(dir)) {
    uint32_t pid;
    if (!parse_pid(e->d_name, pid)) continue;
    std::string base = std::string("/proc/") + e->d_name;
    // "pid (name) state ...": the name is the start name the kernel keeps (as in comm) and may
    // hold anything, ")" included, so the state follows the last ")".
    std::string stat = read_proc_file(base + "/stat", 1024);
    size_t open = stat.find('(');
    size_t paren = stat.rfind(')');
    if (open == std::string::npos || paren == std::string::npos || paren < open ||
        paren + 2 >= stat.size()) {
      continue;
    }
    char state = stat[paren + 2];
    if (state == 'Z' || state == 'X' || state == 'x') continue;
    std::string comm = stat.substr(open + 1, paren - open - 1);
    if (comm.empty()) continue;
    ProcessInfo info;
    info.pid = pid;
    info.name = utf8_lossy(comm);
    if (detail == SnapshotDetail::names_and_paths) {
      if (auto exe = exe_of(pid)) info.exe = std::move(*exe);
      std::string cmdline = read_proc_file(base + "/cmdline", 4096);
      info.argv0 = cmdline.substr(0, cmdline.find('\0'));
    }
    out.push_back(std::move(info));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return out;
}

namespace {

// A process held by its pidfd.
class PidfdProcess : public OpenedProcessBackend {
public:
  PidfdProcess(uint32_t pid, OwnedFd fd) : pid_(pid), fd_(std::move(fd)) {}

  Result<std::filesystem::path> image_path() const override {
    // Read after the pidfd was taken: if the id was reused before that, the pidfd names the
    // newcomer and so does this path; if its process dies afterwards, kill() fails.
    auto exe = exe_of(pid_);
    if (!exe) return std::move(exe).error();
    return canonical_path(*exe);
  }

  Status kill() override {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) != 0) {
      return last_os_error();
    }
    return ok_status();
  }

private:
  uint32_t pid_;
  OwnedFd fd_;
};

}  // namespace

Result<OpenedProcess> open_process(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return os_error(ESRCH);
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return last_os_error();
  return OpenedProcess(pid, std::make_unique<PidfdProcess>(pid, OwnedFd(static_cast<int>(fd))));
}

Result<ProcessUsage> process_usage(uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  // Fields 14 and 15 of stat, after the name in parentheses: user and system time in clock ticks.
  std::string stat = read_proc_file(base + "/stat", 1024);
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return os_error(ESRCH);
  std::vector<std::string> fields;
  for (size_t at = paren + 2; at < stat.size();) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 13) return os_error(ESRCH);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const uint64_t cpu_ticks = std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
  ProcessUsage usage;
  usage.cpu_time = std::chrono::nanoseconds(cpu_ticks * 1'000'000'000ULL / static_cast<uint64_t>(ticks > 0 ? ticks : 100));
  // "VmRSS:\t    1234 kB" in status.
  std::string status = read_proc_file(base + "/status", 8192);
  size_t rss = status.find("\nVmRSS:");
  if (rss == std::string::npos) return os_error(ESRCH);
  usage.resident_bytes = std::strtoull(status.c_str() + rss + 7, nullptr, 10) * 1024;
  return usage;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return last_os_error();
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace mirvel::platform
