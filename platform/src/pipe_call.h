#pragma once
// One call on the service's local pipe from a tool or a test: connect without waiting, write
// bytes, read the reply. The desktop program's own client is elsewhere; this one exposes the
// raw steps so that tests can also misbehave (stay silent, stop half-way, never read).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

enum class PipeDialOutcome {
  connected,
  busy,         // the one instance is serving another client
  unreachable,  // no server, no socket, or no access to it
};

struct PipeDial;
class PipeCall;
PipeDial dial_pipe(const std::filesystem::path& path);

class PipeCall {
public:
  PipeCall() = default;
  PipeCall(PipeCall&& other) noexcept;
  PipeCall& operator=(PipeCall&& other) noexcept;
  PipeCall(const PipeCall&) = delete;
  PipeCall& operator=(const PipeCall&) = delete;
  ~PipeCall();

  bool connected() const { return fd_ >= 0; }

  // Writes all of `bytes`.
  Status send(std::string_view bytes);
  // Tells the server that nothing more comes (a half close); the reply can still be read.
  void finish_sending();
  // Reads up to and including the first line feed, or to the end of the data (a reset after
  // the reply counts as its end). Fails when nothing arrives within `limit`.
  Result<std::string> read_line(std::chrono::milliseconds limit);
  void close();

private:
  friend PipeDial dial_pipe(const std::filesystem::path& path);
  int fd_ = -1;
};

struct PipeDial {
  PipeDialOutcome outcome = PipeDialOutcome::unreachable;
  PipeCall call;        // connected only when outcome is connected
  std::string error;    // the system's reason otherwise
};

// Connects to the pipe at `path` without waiting for a busy server.
PipeDial dial_pipe(const std::filesystem::path& path);

}  // namespace mirvel::platform
