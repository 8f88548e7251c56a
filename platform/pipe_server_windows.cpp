#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/backend_windows.h"
#include "platform/os_error.h"
#include "platform/pipes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace windows_backend {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kBufferBytes = 65536;

// The one instance of the pipe, shared by the server and its connection: a connection left
// over after its server ends keeps it open until it disconnects.
struct PipeInstance {
  OwnedHandle pipe;
  OwnedHandle stop;  // manual reset, set for good by interrupt()
  PipeServerOptions options;
  uint64_t client = 0;  // the connection that has the instance now; 0 for none

  bool stopped() const { return ::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }
};

Result<std::wstring> image_path(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return last_os_error();
  buf.resize(size);
  return buf;
}

class WindowsPipeConnection : public PipeConnectionBackend {
public:
  WindowsPipeConnection(std::shared_ptr<PipeInstance> instance, uint64_t id)
      : instance_(std::move(instance)), id_(id), accepted_(SteadyClock::now()) {}
  ~WindowsPipeConnection() override { disconnect(); }

  Result<size_t> read(char* buffer, size_t size) override;
  Status write_all(std::string_view data) override;
  Result<std::filesystem::path> client_executable() const override;
  void disconnect() override;

  // The client's process, held so that its pid cannot name another process while we look.
  OwnedHandle process_;
  std::wstring exe_at_connect_;  // empty when it could not be read

private:
  bool connected() const { return instance_ && instance_->client == id_; }
  void flush_reply();

  std::shared_ptr<PipeInstance> instance_;
  uint64_t id_;
  SteadyClock::time_point accepted_;
  bool got_bytes_ = false;
  OverlappedCall io_;
  bool ended_ = false;        // the client closed or sent its empty message
  bool reply_written_ = false;  // a reply went out whole and may still be in the pipe
};

Result<size_t> WindowsPipeConnection::read(char* buffer, size_t size) {
  if (!connected()) return os_error(ERROR_PIPE_NOT_CONNECTED);
  if (!io_.usable()) return os_error(ERROR_NOT_ENOUGH_MEMORY);
  if (ended_ || size == 0) return size_t{0};
  if (instance_->stopped()) return os_error(ErrorKind::cancelled);
  HANDLE pipe = instance_->pipe.get();
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  // A deadline for the whole line, not per read: a client trickling bytes gets no longer.
  BOOL started = ::ReadFile(pipe, buffer, want, nullptr, io_.start());
  OverlappedCall::End end =
      io_.finish(pipe, started, pipe_read_deadline(instance_->options, accepted_, got_bytes_), instance_->stop.get());
  if (end.error == ERROR_BROKEN_PIPE || end.error == ERROR_PIPE_NOT_CONNECTED ||
      (end.error == ERROR_SUCCESS && end.bytes == 0)) {
    ended_ = true;
    return size_t{0};
  }
  if (end.error != ERROR_SUCCESS) return os_error(static_cast<int>(end.error));
  got_bytes_ = true;
  return size_t{end.bytes};
}

Status WindowsPipeConnection::write_all(std::string_view data) {
  if (!connected()) return os_error(ERROR_PIPE_NOT_CONNECTED);
  if (!io_.usable()) return os_error(ERROR_NOT_ENOUGH_MEMORY);
  reply_written_ = false;
  HANDLE pipe = instance_->pipe.get();
  const auto deadline = SteadyClock::now() + instance_->options.reply_time_limit;
  while (!data.empty()) {
    // Pieces of the pipe's buffer: the client reads them as one stream.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), kBufferBytes));
    BOOL started = ::WriteFile(pipe, data.data(), chunk, nullptr, io_.start());
    OverlappedCall::End end = io_.finish(pipe, started, deadline);
    if (end.error != ERROR_SUCCESS) return os_error(static_cast<int>(end.error));
    if (end.bytes == 0) return os_error(ERROR_WRITE_FAULT);
    data.remove_prefix(end.bytes);
  }
  reply_written_ = true;
  return ok_status();
}

Result<std::filesystem::path> WindowsPipeConnection::client_executable() const {
  const std::string what = "не удалось узнать программу клиента";
  if (exe_at_connect_.empty() || !process_.is_open()) return Error(what);
  if (::WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT) return Error("клиент уже завершился").context(what);
  auto now = image_path(process_.get());
  if (!now) return std::move(now).error().context(what);
  if (*now != exe_at_connect_) return Error("клиент сменил программу").context(what);
  return std::filesystem::path(*now);
}

DWORD WINAPI flush_pipe(void* pipe) { return ::FlushFileBuffers(static_cast<HANDLE>(pipe)) ? 0 : 1; }

// DisconnectNamedPipe throws away what the client has not read yet: the reply is flushed first,
// within its time limit, on a thread of its own since the flush waits for the client.
void WindowsPipeConnection::flush_reply() {
  HANDLE pipe = instance_->pipe.get();
  OwnedHandle flusher(::CreateThread(nullptr, 0, flush_pipe, pipe, 0, nullptr));
  if (!flusher.is_open()) return;
  HANDLE waits[2] = {flusher.get(), instance_->stop.get()};
  ::WaitForMultipleObjects(2, waits, FALSE, wait_ms(SteadyClock::now() + instance_->options.reply_time_limit));
  // The disconnect ends a flush still waiting; should it not, the flush is cancelled.
  ::DisconnectNamedPipe(pipe);
  while (::WaitForSingleObject(flusher.get(), 100) == WAIT_TIMEOUT) ::CancelSynchronousIo(flusher.get());
}

void WindowsPipeConnection::disconnect() {
  if (!connected()) return;
  if (reply_written_) flush_reply();
  ::DisconnectNamedPipe(instance_->pipe.get());
  instance_->client = 0;
  process_.reset();
}

class WindowsPipeServer : public PipeServer {
public:
  Result<PipeConnection> accept() override;
  void interrupt() override { ::SetEvent(instance_->stop.get()); }

  static Result<std::unique_ptr<PipeServer>> create(PipeServerOptions options);

private:
  std::shared_ptr<PipeInstance> instance_;
  OverlappedCall io_;
  uint64_t last_client_ = 0;
};

Result<std::unique_ptr<PipeServer>> WindowsPipeServer::create(PipeServerOptions options) {
  // Our own reading first: the system would also take rules that leave the pipe open to all.
  auto rule = parse_pipe_security(options.security);
  if (!rule) return std::move(rule).error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_text(options.security).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return Error("не удалось разобрать дескриптор безопасности канала");
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};

  const Error failed("не удалось создать канал " + utf8_text(options.path.native()));
  auto owned = std::make_unique<WindowsPipeServer>();
  auto instance = std::make_shared<PipeInstance>();
  instance->options = options;
  instance->stop = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // One instance, and only if the name is free: a second server, or one of somebody else put
  // there first, makes this fail instead of sharing the clients. Remote clients never get in.
  instance->pipe = OwnedHandle(::CreateNamedPipeW(
      options.path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferBytes,
      kBufferBytes, 0, &attributes));
  ::LocalFree(descriptor);
  if (!instance->pipe.is_open() || !instance->stop.is_open() || !owned->io_.usable()) return failed;
  owned->instance_ = std::move(instance);
  return std::unique_ptr<PipeServer>(std::move(owned));
}

Result<PipeConnection> WindowsPipeServer::accept() {
  const std::string what = "не удалось принять клиента канала";
  if (instance_->stopped()) return os_error(ErrorKind::cancelled).context(what);
  HANDLE pipe = instance_->pipe.get();
  // A connection not ended yet gives the instance up now.
  if (instance_->client != 0) {
    ::DisconnectNamedPipe(pipe);
    instance_->client = 0;
  }
  BOOL started = ::ConnectNamedPipe(pipe, io_.start());
  OverlappedCall::End end = io_.finish(pipe, started, std::nullopt, instance_->stop.get());
  // Connected before we asked (ERROR_PIPE_CONNECTED), or connected and already gone
  // (ERROR_NO_DATA), whose reads then find the end of the data.
  if (end.error != ERROR_SUCCESS && end.error != ERROR_PIPE_CONNECTED && end.error != ERROR_NO_DATA) {
    return os_error(static_cast<int>(end.error)).context(what);
  }
  instance_->client = ++last_client_;
  auto conn = std::make_unique<WindowsPipeConnection>(instance_, instance_->client);
  ULONG pid = 0;
  if (::GetNamedPipeClientProcessId(pipe, &pid)) {
    conn->process_ = OwnedHandle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (conn->process_.is_open()) {
      if (auto exe = image_path(conn->process_.get())) conn->exe_at_connect_ = std::move(*exe);
    }
  }
  // Who may connect at all is the system's check, by the pipe's security descriptor.
  return PipeConnection(std::move(conn));
}

class WindowsPipes : public Pipes {
public:
  Result<std::unique_ptr<PipeServer>> create_server(PipeServerOptions options) override {
    return WindowsPipeServer::create(std::move(options));
  }
  PipeDial dial(const std::filesystem::path& path) override { return dial_pipe(path); }
  Result<std::string> exchange(const std::filesystem::path& path, std::string_view request,
                               std::chrono::milliseconds timeout, const PipeServerCheck& check) override {
    return pipe_exchange(path, request, timeout, check);
  }
};

}  // namespace

std::unique_ptr<Pipes> make_pipes() { return std::make_unique<WindowsPipes>(); }

}  // namespace windows_backend

}  // namespace mirvel::platform
