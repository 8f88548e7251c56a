#pragma once
// The service's local pipe (Windows: a named pipe of a few instances; here a Unix stream socket),
// reached through Env::pipes(): the service's server, the desktop's one-exchange client and the
// raw call of tools and tests. Thread-safe; what it makes follows the thread rule of its header
// (pipe_server.h, pipe_call.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/pipe_call.h"
#include "platform/pipe_server.h"

namespace mirvel::platform {

// Who serves a pipe, as its client end can tell without looking into the server's process
// (which a program of the person's account may not do to the system's).
struct PipeServerFacts {
  // Who owns the pipe. Windows: the pipe object's owner, which its server names in the
  // descriptor and a program of an ordinary account cannot make the system's; Linux: the
  // server's user when it began to listen. The system's account, this program's, or another.
  enum class Owner { system, own, other };
  Owner owner = Owner::other;
  std::uint32_t pid = 0;                 // the serving process
  std::optional<std::uint32_t> session;  // its session (Windows); none where there are none
  bool operator==(const PipeServerFacts&) const = default;
};

// Decides whether the pipe's server may have the request, before anything is written; an error
// ends the exchange with that error.
using PipeServerCheck = std::function<Status(const PipeServerFacts&)>;

class Pipes {
public:
  virtual ~Pipes() = default;

  // Creates the pipe with its instances (PipeServerOptions::instances). The socket's folder is
  // created when missing; it must belong to the service's user and be writable by nobody else.
  // A lock file beside the socket is held for the server's life, so a second server fails
  // instead of taking the socket over. Windows: `path` is a pipe name (\\.\pipe\...); the pipe
  // is made only while no instance of that name exists, all its instances at once, each carrying
  // the rule as its security descriptor and refusing remote clients.
  // Errors: "не удалось разобрать дескриптор безопасности канала" for a bad rule, otherwise
  // "не удалось создать канал {path}".
  virtual Result<std::unique_ptr<PipeServer>> create_server(PipeServerOptions options) = 0;

  // Connects to the pipe at `path` without waiting for a busy server.
  virtual PipeDial dial(const std::filesystem::path& path) = 0;

  // One exchange of the desktop program: connects to the pipe at `path`, hands what it learns of
  // the server to `check` (the request carries the person's server credentials), writes
  // `request` and a line feed whole, then reads up to and including the
  // first line feed, or to the end of the stream when the server closes first (an empty text
  // when it closes without writing). Writes never raise SIGPIPE.
  // The whole exchange is bounded by `timeout`: a write that has not gone through by then fails;
  // once the request is written, a reply that does not end by then gives what came so far (an
  // empty text when nothing came), as a server that closed without answering would.
  // Fails when the socket is absent, busy (ErrorKind::busy: every instance serves another
  // client), when the server's facts cannot be read or `check` refuses them, or when the write
  // or the read fails.
  // The reply's bytes are not checked here.
  virtual Result<std::string> exchange(const std::filesystem::path& path, std::string_view request,
                                       std::chrono::milliseconds timeout, const PipeServerCheck& check) = 0;
};

}  // namespace mirvel::platform
