#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <climits>

#include "platform/os_error.h"
#include "platform/processes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

// A process opened for a look, and only while it still runs: a handle held anywhere keeps an
// ended process's object, and its id, alive.
Result<OwnedHandle> open_running(uint32_t pid, DWORD access) {
  if (pid == 0) return os_error(ERROR_INVALID_PARAMETER);
  OwnedHandle h(::OpenProcess(access | SYNCHRONIZE, FALSE, pid));
  if (!h.is_open()) return last_os_error();
  if (::WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) return os_error(ERROR_INVALID_PARAMETER);
  return h;
}

// Some systems (wine among them) grant the limited right less than Windows does.
Result<OwnedHandle> open_for_query(uint32_t pid, DWORD extra = 0) {
  auto h = open_running(pid, PROCESS_QUERY_LIMITED_INFORMATION | extra);
  if (h || os_error_code(h.error()) != ERROR_ACCESS_DENIED) return h;
  return open_running(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | extra);
}

Result<std::filesystem::path> image_of(HANDLE process) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    if (::QueryFullProcessImageNameW(process, 0, buf.data(), &size)) {
      buf.resize(size);
      return std::filesystem::path(buf);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return last_os_error();
    buf.resize(buf.size() * 2);
  }
}

class HandleProcess : public OpenedProcessBackend {
public:
  explicit HandleProcess(OwnedHandle h) : h_(std::move(h)) {}

  Result<std::filesystem::path> image_path() const override {
    auto image = image_of(h_.get());
    if (!image) return std::move(image).error();
    auto resolved = canonical_path(*image);
    return resolved ? std::move(*resolved) : std::move(*image);
  }

  Status kill() override {
    // An ended process is no longer there to end, even though our handle holds its id.
    if (::WaitForSingleObject(h_.get(), 0) != WAIT_TIMEOUT) return os_error(ERROR_INVALID_PARAMETER);
    if (!::TerminateProcess(h_.get(), 1)) return last_os_error();
    return ok_status();
  }

private:
  OwnedHandle h_;
};

}  // namespace

Result<std::vector<ProcessInfo>> process_snapshot(SnapshotDetail detail) {
  OwnedHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.is_open()) return last_os_error();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<ProcessInfo> out;
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    // Id 0 is the system's idle time, no process.
    if (entry.th32ProcessID == 0) continue;
    ProcessInfo info;
    info.pid = entry.th32ProcessID;
    info.name = utf8_text(entry.szExeFile);
    if (detail == SnapshotDetail::names_and_paths) {
      if (auto h = open_for_query(info.pid)) {
        if (auto exe = image_of(h->get())) info.exe = std::move(*exe);
      }
      // Windows keeps no cheap argv of another process: the file name it was started from.
      info.argv0 = info.name;
    }
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return out;
}

Result<OpenedProcess> open_process(uint32_t pid) {
  auto h = open_for_query(pid, PROCESS_TERMINATE);
  if (!h) return std::move(h).error();
  return OpenedProcess(pid, std::make_unique<HandleProcess>(std::move(*h)));
}

Result<ProcessUsage> process_usage(uint32_t pid) {
  auto h = open_for_query(pid);
  if (!h) return std::move(h).error();
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(h->get(), &counters, sizeof counters)) return last_os_error();
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(h->get(), &created, &exited, &kernel, &user)) return last_os_error();
  auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  ProcessUsage usage;
  usage.resident_bytes = counters.WorkingSetSize;
  usage.cpu_time = std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);  // 100 ns units
  return usage;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // Folders open only with backup semantics; no right to read is needed for the name.
  OwnedHandle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.is_open()) return last_os_error();
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_os_error();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // The system answers in its long form; the programs compare the ordinary one.
  constexpr std::wstring_view unc = L"\\\\?\\UNC\\", local = L"\\\\?\\";
  if (buf.starts_with(unc)) return std::filesystem::path(L"\\\\" + buf.substr(unc.size()));
  if (buf.starts_with(local)) return std::filesystem::path(buf.substr(local.size()));
  return std::filesystem::path(buf);
}

}  // namespace mirvel::platform
