#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/os_error.h"
#include "platform/processes_windows.h"

namespace mirvel::platform {

Result<size_t> PipeReadEnd::read(std::span<char> buf) {
  if (!backend_) return os_error(ERROR_INVALID_HANDLE);
  return backend_->read(buf);
}

Status PipeWriteEnd::write_all(std::string_view data, std::optional<Deadline> deadline) {
  if (!backend_) return os_error(ERROR_INVALID_HANDLE);
  return backend_->write_all(data, deadline);
}

namespace {

// Anonymous pipes cannot wait with a time limit, so a pipe is a named one of a unique name,
// one instance, local clients only; our ends are overlapped. The client end is opened at once:
// a process that got there first takes the one instance, and our open then fails.
constexpr DWORD kPipeBuffer = 64 * 1024;

// One overlapped transfer at a time on an end; the event is the end's own.
class Overlapped {
public:
  Overlapped() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  bool ok() const { return event_.is_open(); }
  OVERLAPPED* fresh() {
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    return &ov_;
  }
  HANDLE event() const { return event_.get(); }

private:
  OwnedHandle event_;
  OVERLAPPED ov_{};
};

class HandleReadEnd : public PipeReadBackend {
public:
  explicit HandleReadEnd(OwnedHandle h) : h_(std::move(h)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (!ov_.ok()) return last_os_error();
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), MAXDWORD));
    DWORD got = 0;
    OVERLAPPED* ov = ov_.fresh();
    if (!::ReadFile(h_.get(), buf.data(), want, nullptr, ov) && ::GetLastError() != ERROR_IO_PENDING) {
      return ended_or_error();
    }
    if (!::GetOverlappedResult(h_.get(), ov, &got, TRUE)) return ended_or_error();
    return static_cast<size_t>(got);
  }

private:
  // The writer's close everywhere is the end of the data, not a failure.
  Result<size_t> ended_or_error() {
    DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
    return os_error(static_cast<int>(e));
  }

  OwnedHandle h_;
  Overlapped ov_;
};

class HandleWriteEnd : public PipeWriteBackend {
public:
  explicit HandleWriteEnd(OwnedHandle h) : h_(std::move(h)) {}
  Status write_all(std::string_view data, std::optional<Deadline> deadline) override {
    if (!ov_.ok()) return last_os_error();
    while (!data.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), kPipeBuffer));
      OVERLAPPED* ov = ov_.fresh();
      if (!::WriteFile(h_.get(), data.data(), want, nullptr, ov) && ::GetLastError() != ERROR_IO_PENDING) {
        return last_os_error();
      }
      DWORD wait_ms = INFINITE;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
      }
      DWORD done = 0;
      if (::WaitForSingleObject(ov_.event(), wait_ms) == WAIT_TIMEOUT) {
        ::CancelIoEx(h_.get(), ov);
        ::GetOverlappedResult(h_.get(), ov, &done, TRUE);
        return os_error(ErrorKind::timed_out);
      }
      if (!::GetOverlappedResult(h_.get(), ov, &done, TRUE)) return last_os_error();
      if (done == 0) return os_error(ERROR_NO_DATA);
      data.remove_prefix(done);
    }
    return ok_status();
  }

private:
  OwnedHandle h_;
  Overlapped ov_;
};

std::wstring unique_pipe_name() {
  static std::atomic<uint64_t> counter{0};
  return L"\\\\.\\pipe\\mirvel-anonymous-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
}

}  // namespace

Result<PipeHandles> make_pipe_handles(ChildEnd child_end) {
  // The server end reads unless the child reads; the other end is opened as its client.
  const bool server_reads = child_end != ChildEnd::read;
  const std::wstring name = unique_pipe_name();
  HANDLE server = ::CreateNamedPipeW(
      name.c_str(), (server_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer, kPipeBuffer, 0,
      nullptr);
  if (server == INVALID_HANDLE_VALUE) return last_os_error();
  OwnedHandle server_end(server);
  const bool client_is_childs = child_end != ChildEnd::none;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, client_is_childs ? TRUE : FALSE};
  HANDLE client = ::CreateFileW(name.c_str(), server_reads ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING,
                                client_is_childs ? 0 : FILE_FLAG_OVERLAPPED, nullptr);
  if (client == INVALID_HANDLE_VALUE) return last_os_error();
  OwnedHandle client_end(client);
  if (server_reads) return PipeHandles{std::move(server_end), std::move(client_end)};
  return PipeHandles{std::move(client_end), std::move(server_end)};
}

PipeReadEnd pipe_read_end(OwnedHandle h) { return PipeReadEnd(std::make_unique<HandleReadEnd>(std::move(h))); }
PipeWriteEnd pipe_write_end(OwnedHandle h) { return PipeWriteEnd(std::make_unique<HandleWriteEnd>(std::move(h))); }

}  // namespace mirvel::platform
