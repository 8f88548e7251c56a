#pragma once
// The server end of the service's local pipe (Windows: a named pipe with one instance). Here it
// is a Unix stream socket in the run folder:
//   - one connection at a time: while a client is served, another client's connect fails at
//     once (a non-blocking connect gets EAGAIN) instead of queueing;
//   - every peer's credentials, taken at connect time, are checked against the pipe's access
//     rule (the rule's SDDL text, as the Windows pipe would carry it), not only the file mode;
//   - a client that does not send its whole line in time is given up.
// A PipeServer and its connections belong to one thread; only interrupt() may come from another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Who may use the pipe, read from an SDDL text "D:(A;;rights;;;sid)...". Of the trustees, "SY"
// (the local system account) is the service's own user and "IU" (interactively signed-in users)
// the accounts of signed-in people; rights are GA (all), GR (read) and GW (write).
struct PipeAccessRule {
  bool own_user_read = false;
  bool own_user_write = false;
  bool signed_in_read = false;
  bool signed_in_write = false;
};

// Fails on anything but allow entries of those rights and trustees.
Result<PipeAccessRule> parse_pipe_security(std::string_view sddl);

struct PipePeer {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

class PipeConnection {
public:
  PipeConnection() = default;
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  // Credentials of the process that connected, as of its connect.
  const PipePeer& peer() const { return peer_; }

  // Reads at most `size` bytes into `buffer`; 0 means the end of the data (the client closed or
  // reset its end). Fails with a system error, ETIMEDOUT once the line's time limit has passed,
  // ECANCELED once the server has been interrupted.
  Result<size_t> read(char* buffer, size_t size);

  // Writes all of `data`; fails on a write error, a zero-byte write, or when the client does
  // not take the data within the reply's time limit.
  Status write_all(std::string_view data);

  // The full path of the client's executable. Taken when the client connected and checked
  // again now: fails when the client has ended (its pid may have been reused), now runs
  // another executable, or the system cannot tell.
  Result<std::filesystem::path> client_executable() const;

  // Ends the connection (Windows: DisconnectNamedPipe). Also done by the destructor.
  void disconnect();

private:
  friend class PipeServer;
  int fd_ = -1;
  int pidfd_ = -1;
  int cancel_fd_ = -1;  // the server's, readable once it is interrupted
  PipePeer peer_;
  std::string exe_at_connect_;  // empty when it could not be read
  std::chrono::steady_clock::time_point line_deadline_;
  std::chrono::milliseconds reply_limit_{0};
};

struct PipeServerOptions {
  std::filesystem::path path;                       // the socket
  std::string security;                             // the access rule in SDDL form
  std::chrono::milliseconds line_time_limit{10000};  // for the whole request line
  std::chrono::milliseconds reply_time_limit{10000};
};

class PipeServer {
public:
  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer();

  // Creates the one instance of the pipe. The socket's folder is created when missing; it must
  // belong to the service's user and be writable by nobody else. A lock file beside the socket
  // is held for the server's life, so a second server fails instead of taking the socket over.
  // Errors: "не удалось разобрать дескриптор безопасности канала" for a bad rule, otherwise
  // "не удалось создать канал {path}".
  static Result<PipeServer> create(PipeServerOptions options);

  // Waits for the next client (Windows: ConnectNamedPipe) and returns its connection; the
  // previous connection must have been ended. A peer that the access rule refuses is closed
  // and reported as an error, as is a failure to accept. Fails with ECANCELED once the server
  // has been interrupted.
  Result<PipeConnection> accept();

  // Ends the wait of accept() and of its connections' reads, now and for good, so that the
  // thread serving the pipe can stop. Safe from any thread, also from a stop callback.
  void interrupt();

private:
  PipeServer() = default;
  void close_all();
  void drain_placeholder(int& early_client);
  void fill_placeholder();

  PipeServerOptions options_;
  PipeAccessRule rule_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int placeholder_fd_ = -1;  // our own connection that keeps the listen queue full
  int cancel_fd_ = -1;       // an eventfd, signalled by interrupt()
};

}  // namespace mirvel::platform
