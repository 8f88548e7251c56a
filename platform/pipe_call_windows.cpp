/*
 * The client end of the service's named pipe, using overlapped I/O so that a read can be given a
 * deadline. dial_pipe opens the pipe, turns a failure into an outcome and moves the handle into a
 * WindowsPipeCall. That object has a single OverlappedCall, so its reads and writes must run one
 * after another. The read loop is a separate function that reports a timeout through a flag, which
 * leaves the caller to decide what partial data is worth.
 */
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/pipes_windows.h"

namespace mirvel::platform {

namespace windows_backend {

namespace {

constexpr DWORD kReadChunk = 8192;

// The end of the data as the client sees it: the server closed its end or disconnected it.
bool is_end_of_data(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED; }

class WindowsPipeCall : public PipeCallBackend {
public:
  explicit WindowsPipeCall(OwnedHandle pipe) : pipe_(std::move(pipe)) {}

  Status send(std::string_view bytes) override;
  void finish_sending() override;
  Result<std::string> read_line(std::chrono::milliseconds limit) override;

private:
  Status write_message(std::string_view bytes);

  OwnedHandle pipe_;
  OverlappedCall io_;
};

Status WindowsPipeCall::write_message(std::string_view bytes) {
  if (!io_.usable()) return os_error(ERROR_NOT_ENOUGH_MEMORY);
  // The body runs once even for empty input, because finish_sending relies on a zero-byte write
  // reaching the pipe.
  do {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes three writes if each is taken whole.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    BOOL started = ::WriteFile(pipe_.get(), bytes.data(), chunk, nullptr, io_.start());
    // No deadline is given, so a send waits for as long as the server leaves the pipe full.
    OverlappedCall::End end = io_.finish(pipe_.get(), started, std::nullopt);
    if (end.error != ERROR_SUCCESS) return os_error(static_cast<int>(end.error));
    // A write that takes nothing would repeat forever. The test on `chunk` lets the intended empty
    // message through.
    if (end.bytes == 0 && chunk > 0) return os_error(ERROR_WRITE_FAULT);
    bytes.remove_prefix(end.bytes);
  } while (!bytes.empty());
  return ok_status();
}

Status WindowsPipeCall::send(std::string_view bytes) {
  if (bytes.empty()) return ok_status();  // an empty message would end the data
  return write_message(bytes);
}

// The interface returns nothing here, so a failed write is dropped.
void WindowsPipeCall::finish_sending() { (void)write_message({}); }

Result<std::string> WindowsPipeCall::read_line(std::chrono::milliseconds limit) {
  if (!io_.usable()) return os_error(ERROR_NOT_ENOUGH_MEMORY);
  bool timed_out = false;
  auto line = read_reply_line(pipe_.get(), io_, std::chrono::steady_clock::now() + limit, timed_out);
  // On a timeout read_reply_line succeeds with whatever had arrived. This call promises a whole
  // line or the end of the data, so the partial text gives way to an error.
  if (line && timed_out) return os_error(ErrorKind::timed_out);
  return line;
}

}  // namespace

OwnedHandle open_pipe_client(const std::filesystem::path& path) {
  // Any other path would open a file or a device as if it were the service.
  constexpr std::wstring_view kPrefix = L"\\\\.\\pipe\\";
  const std::wstring& name = path.native();
  if (name.size() <= kPrefix.size() ||
      ::CompareStringOrdinal(name.data(), static_cast<int>(kPrefix.size()), kPrefix.data(),
                             static_cast<int>(kPrefix.size()), TRUE) != CSTR_EQUAL) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    // The caller learns the reason from GetLastError, just as after a failed CreateFileW.
    return OwnedHandle();
  }
  // SECURITY_IDENTIFICATION: a server that is not ours learns who we are but cannot act as us.
  return OwnedHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

Result<std::string> read_reply_line(HANDLE pipe, OverlappedCall& io, IoDeadline deadline, bool& timed_out) {
  timed_out = false;
  std::string line;
  char buf[kReadChunk];
  for (;;) {
    BOOL started = ::ReadFile(pipe, buf, sizeof buf, nullptr, io.start());
    // The same deadline serves each turn, so it bounds the whole line. A message larger than buf
    // arrives in parts: finish counts ERROR_MORE_DATA as success, and the next turn reads on.
    OverlappedCall::End end = io.finish(pipe, started, deadline);
    if (end.error == WAIT_TIMEOUT) {
      timed_out = true;
      return line;
    }
    // Must come before the general error check: a closed pipe ends the reply, and what was read so
    // far is returned, even if empty.
    if (is_end_of_data(end.error)) return line;
    if (end.error != ERROR_SUCCESS) return os_error(static_cast<int>(end.error));
    // An empty message gives an empty view, adds nothing and lets the loop go on.
    std::string_view got(buf, end.bytes);
    if (size_t lf = got.find('\n'); lf != std::string_view::npos) {
      line.append(got.substr(0, lf + 1));
      return line;
    }
    line.append(got);
  }
}

PipeDial dial_pipe(const std::filesystem::path& path) {
  PipeDial dial;
  OwnedHandle pipe = open_pipe_client(path);
  if (!pipe.is_open()) {
    // Read before anything else can replace it, then used for both the outcome and the text.
    DWORD e = ::GetLastError();
    // No waiting for a busy pipe: every instance is serving a client.
    dial.outcome = e == ERROR_PIPE_BUSY ? PipeDialOutcome::busy : PipeDialOutcome::unreachable;
    dial.error = os_error_text(static_cast<int>(e));
    return dial;
  }
  dial.outcome = PipeDialOutcome::connected;
  dial.call = PipeCall(std::make_unique<WindowsPipeCall>(std::move(pipe)));
  return dial;
}

}  // namespace windows_backend

}  // namespace mirvel::platform
