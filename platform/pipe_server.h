#pragma once
// The server end of the service's local pipe (Windows: a named pipe of a few instances). Here it
// is a Unix stream socket in the run folder:
//   - as many connections at a time as the pipe has instances: while that many clients are
//     served, another client's connect fails at once (a non-blocking connect gets EAGAIN)
//     instead of queueing;
//   - every peer's credentials, taken at connect time, are checked against the pipe's access
//     rule (the rule's SDDL text, as the Windows pipe would carry it), not only the file mode;
//   - a client that does not send its whole line in time is given up; a short line has a short
//     limit, so a slow client holds its own instance for no longer.
// accept() may be called from as many threads at once as the pipe has instances; a connection
// belongs to the thread that accepted it, and interrupt() may come from any thread.
// Servers are made by the Env's pipes facility (platform/pipes.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Who may use the pipe, read from an SDDL text "D:(A;;rights;;;sid)...", optionally after the
// owner "O:SY". Of the trustees, "SY" (the local system account) is the service's own user and
// "IU" (interactively signed-in users) the accounts of signed-in people; rights are GA (all), GR
// (read) and GW (write).
struct PipeAccessRule {
  bool own_user_read = false;
  bool own_user_write = false;
  bool signed_in_read = false;
  bool signed_in_write = false;
};

// Fails on anything but allow entries of those rights and trustees.
Result<PipeAccessRule> parse_pipe_security(std::string_view sddl);

// What the access rule asks of a peer, as the pipe's backend tells it from the peer's account.
struct PipePeerAccount {
  bool own_user = false;   // runs as the service's own user
  bool signed_in = false;  // a signed-in person's account
};

// Whether such a peer may use the pipe: it needs both read and write access.
bool pipe_access_allows(const PipeAccessRule& rule, const PipePeerAccount& peer);

// One connection of a PipeServer, for PipeConnection.
class PipeConnectionBackend {
public:
  virtual ~PipeConnectionBackend() = default;
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
  virtual Status write_all(std::string_view data) = 0;
  virtual Result<std::filesystem::path> client_executable() const = 0;
  virtual void disconnect() = 0;
};

class PipeConnection {
public:
  PipeConnection() = default;
  explicit PipeConnection(std::unique_ptr<PipeConnectionBackend> backend) : backend_(std::move(backend)) {}
  PipeConnection(PipeConnection&&) noexcept = default;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  ~PipeConnection() { disconnect(); }

  // Reads at most `size` bytes into `buffer`; 0 means the end of the data (the client closed or
  // reset its end). Fails with a system error, ETIMEDOUT once the line's time limit has passed
  // (PipeLineDeadline), ECANCELED once the server has been interrupted.
  Result<size_t> read(char* buffer, size_t size);

  // Writes all of `data`; fails on a write error, a zero-byte write, or when the client does
  // not take the data within the reply's time limit.
  Status write_all(std::string_view data);

  // The full path of the client's executable. Taken when the client connected and checked
  // again now: fails when the client has ended (its pid may have been reused), now runs
  // another executable, or the system cannot tell.
  Result<std::filesystem::path> client_executable() const;

  // Ends the connection (Windows: DisconnectNamedPipe, which drops what the client has not read,
  // so after a reply it waits until the client has taken it or the reply's time limit has
  // passed). Also done by the destructor.
  void disconnect();

private:
  std::unique_ptr<PipeConnectionBackend> backend_;
};

struct PipeServerOptions {
  std::filesystem::path path;                       // the socket
  std::string security;                             // the access rule in SDDL form
  // Clients served side by side. All are made with the pipe (Windows: no room is left for an
  // instance of anyone else's), and a second server of the path fails however many there are.
  size_t instances = 1;
  std::chrono::milliseconds line_time_limit{10000};  // for the whole request line
  // Our own clients write their line at once, so a line still shorter than `short_line_bytes`
  // this long after the accept is given up, long before the line's limit: a client that stays
  // silent, or sends a byte now and then, holds its instance for no longer. A longer line keeps
  // the line's limit while its bytes keep coming: it is given up once this long passes without
  // a byte. A limit above the line's is the line's.
  std::chrono::milliseconds short_line_time_limit{10000};
  size_t short_line_bytes = 64 * 1024;
  std::chrono::milliseconds reply_time_limit{10000};
};

// When the reads of one request line give up, as bytes come (the time limits of
// PipeServerOptions).
class PipeLineDeadline {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  PipeLineDeadline(const PipeServerOptions& options, TimePoint accepted);

  // `bytes` more came at `now`.
  void got(size_t bytes, TimePoint now);
  TimePoint deadline() const;

private:
  std::chrono::milliseconds line_limit_, short_limit_;
  size_t short_bytes_;
  TimePoint accepted_, last_byte_;
  size_t bytes_ = 0;
};

// Made by Pipes::create_server.
class PipeServer {
public:
  virtual ~PipeServer() = default;

  // Waits for the next client (Windows: ConnectNamedPipe on an instance no connection holds) and
  // returns its connection; the calling thread's previous connection must have been ended. A peer that the access rule refuses is closed
  // and reported as an error ("доступ к каналу запрещён пользователю {user}"), as is a failure
  // to accept. Fails with ECANCELED once the server has been interrupted.
  virtual Result<PipeConnection> accept() = 0;

  // Ends the wait of accept() and of its connections' reads, now and for good, so that the
  // thread serving the pipe can stop. Safe from any thread, also from a stop callback.
  virtual void interrupt() = 0;
};

}  // namespace mirvel::platform
