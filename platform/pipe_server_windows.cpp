#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend_windows.h"
#include "platform/os_error.h"
#include "platform/pipes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace windows_backend {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kBufferBytes = 65536;

// What the instances of one server share: its stop and its options.
struct PipeShared {
  OwnedHandle stop;  // manual reset, set for good by interrupt()
  PipeServerOptions options;

  bool stopped() const { return ::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }
};

// One instance of the pipe, shared by the server and the connection on it: a connection left
// over after its server ends keeps it open until it disconnects.
struct PipeInstance {
  std::shared_ptr<const PipeShared> shared;
  OwnedHandle pipe;
  OverlappedCall connect_io;  // for ConnectNamedPipe, by the thread that took the instance
  // The connection that has the instance now; 0 for none. Taken under the server's lock, given
  // back by that connection's thread.
  std::atomic<uint64_t> client{0};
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
      : instance_(std::move(instance)), id_(id), line_(instance_->shared->options, SteadyClock::now()) {}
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
  PipeLineDeadline line_;
  OverlappedCall io_;
  bool ended_ = false;        // the client closed or sent its empty message
  bool reply_written_ = false;  // a reply went out whole and may still be in the pipe
};

Result<size_t> WindowsPipeConnection::read(char* buffer, size_t size) {
  if (!connected()) return os_error(ERROR_PIPE_NOT_CONNECTED);
  if (!io_.usable()) return os_error(ERROR_NOT_ENOUGH_MEMORY);
  if (ended_ || size == 0) return size_t{0};
  const PipeShared& shared = *instance_->shared;
  if (shared.stopped()) return os_error(ErrorKind::cancelled);
  HANDLE pipe = instance_->pipe.get();
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  // A deadline for the whole line, not per read: a client trickling bytes gets no longer.
  BOOL started = ::ReadFile(pipe, buffer, want, nullptr, io_.start());
  OverlappedCall::End end = io_.finish(pipe, started, line_.deadline(), shared.stop.get());
  if (end.error == ERROR_BROKEN_PIPE || end.error == ERROR_PIPE_NOT_CONNECTED ||
      (end.error == ERROR_SUCCESS && end.bytes == 0)) {
    ended_ = true;
    return size_t{0};
  }
  if (end.error != ERROR_SUCCESS) return os_error(static_cast<int>(end.error));
  line_.got(end.bytes, SteadyClock::now());
  return size_t{end.bytes};
}

Status WindowsPipeConnection::write_all(std::string_view data) {
  if (!connected()) return os_error(ERROR_PIPE_NOT_CONNECTED);
  if (!io_.usable()) return os_error(ERROR_NOT_ENOUGH_MEMORY);
  reply_written_ = false;
  HANDLE pipe = instance_->pipe.get();
  const auto deadline = SteadyClock::now() + instance_->shared->options.reply_time_limit;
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
  const PipeShared& shared = *instance_->shared;
  HANDLE waits[2] = {flusher.get(), shared.stop.get()};
  ::WaitForMultipleObjects(2, waits, FALSE, wait_ms(SteadyClock::now() + shared.options.reply_time_limit));
  // The disconnect ends a flush still waiting; should it not, the flush is cancelled.
  ::DisconnectNamedPipe(pipe);
  while (::WaitForSingleObject(flusher.get(), 100) == WAIT_TIMEOUT) ::CancelSynchronousIo(flusher.get());
}

void WindowsPipeConnection::disconnect() {
  if (!connected()) return;
  if (reply_written_) flush_reply();
  ::DisconnectNamedPipe(instance_->pipe.get());
  process_.reset();
  instance_->client = 0;
}

class WindowsPipeServer : public PipeServer {
public:
  Result<PipeConnection> accept() override;
  void interrupt() override { ::SetEvent(shared_->stop.get()); }

  static Result<std::unique_ptr<PipeServer>> create(PipeServerOptions options);

private:
  std::shared_ptr<PipeInstance> take_instance();

  std::shared_ptr<PipeShared> shared_;
  std::vector<std::shared_ptr<PipeInstance>> instances_;
  std::mutex mu_;  // the taking of an instance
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
  auto shared = std::make_shared<PipeShared>();
  shared->options = options;
  shared->stop = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const DWORD count = static_cast<DWORD>(std::clamp<size_t>(options.instances, 1, PIPE_UNLIMITED_INSTANCES - 1));
  bool made = shared->stop.is_open();
  // Every instance now, each with the same descriptor: the first only if the name is free, so
  // that a second server, or one of somebody else put there first, fails instead of sharing the
  // clients; the rest fill the count, so nobody else can add an instance of this pipe later.
  // Remote clients never get in.
  for (DWORD i = 0; made && i < count; ++i) {
    auto instance = std::make_shared<PipeInstance>();
    instance->shared = shared;
    const DWORD first = i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    instance->pipe = OwnedHandle(::CreateNamedPipeW(
        options.path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, count, kBufferBytes,
        kBufferBytes, 0, &attributes));
    made = instance->pipe.is_open() && instance->connect_io.usable();
    owned->instances_.push_back(std::move(instance));
  }
  ::LocalFree(descriptor);
  if (!made) return failed;
  owned->shared_ = std::move(shared);
  return std::unique_ptr<PipeServer>(std::move(owned));
}

// An instance no connection holds, now the calling thread's; null when all are held.
std::shared_ptr<PipeInstance> WindowsPipeServer::take_instance() {
  std::lock_guard lock(mu_);
  for (const auto& instance : instances_) {
    if (instance->client == 0) {
      instance->client = ++last_client_;
      return instance;
    }
  }
  return nullptr;
}

Result<PipeConnection> WindowsPipeServer::accept() {
  const std::string what = "не удалось принять клиента канала";
  if (shared_->stopped()) return os_error(ErrorKind::cancelled).context(what);
  std::shared_ptr<PipeInstance> instance = take_instance();
  if (!instance) return os_error(ERROR_PIPE_BUSY).context(what);
  HANDLE pipe = instance->pipe.get();
  BOOL started = ::ConnectNamedPipe(pipe, instance->connect_io.start());
  OverlappedCall::End end = instance->connect_io.finish(pipe, started, std::nullopt, shared_->stop.get());
  // Connected before we asked (ERROR_PIPE_CONNECTED), or connected and already gone
  // (ERROR_NO_DATA), whose reads then find the end of the data.
  if (end.error != ERROR_SUCCESS && end.error != ERROR_PIPE_CONNECTED && end.error != ERROR_NO_DATA) {
    instance->client = 0;
    return os_error(static_cast<int>(end.error)).context(what);
  }
  const uint64_t id = instance->client;
  auto conn = std::make_unique<WindowsPipeConnection>(instance, id);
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
