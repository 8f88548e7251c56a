#pragma once
// One call on the service's local pipe from a tool or a test: connect without waiting, write
// bytes, read the reply. The desktop program's own client is Pipes::exchange; this one exposes
// the raw steps so that tests can also misbehave (stay silent, stop half-way, never read).
// Made by Pipes::dial (platform/pipes.h). A call belongs to one thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

enum class PipeDialOutcome {
  connected,
  busy,         // every instance is serving another client
  unreachable,  // no server, no socket, or no access to it
};

// The client end of one connection, for PipeCall.
class PipeCallBackend {
public:
  virtual ~PipeCallBackend() = default;
  virtual Status send(std::string_view bytes) = 0;
  virtual void finish_sending() = 0;
  virtual Result<std::string> read_line(std::chrono::milliseconds limit) = 0;
};

class PipeCall {
public:
  PipeCall() = default;
  explicit PipeCall(std::unique_ptr<PipeCallBackend> backend) : backend_(std::move(backend)) {}

  bool connected() const { return backend_ != nullptr; }

  // Writes all of `bytes`. Fails on a call that is not connected or a server that has gone.
  Status send(std::string_view bytes);
  // Tells the server that nothing more comes (a half close; Windows: an empty message, named
  // pipes having no half close); the reply can still be read.
  void finish_sending();
  // Reads up to and including the first line feed, or to the end of the data (a reset after
  // the reply counts as its end). Fails when nothing arrives within `limit`.
  Result<std::string> read_line(std::chrono::milliseconds limit);
  void close() { backend_.reset(); }

private:
  std::unique_ptr<PipeCallBackend> backend_;
};

struct PipeDial {
  PipeDialOutcome outcome = PipeDialOutcome::unreachable;
  PipeCall call;        // connected only when outcome is connected
  std::string error;    // the system's reason otherwise
};

}  // namespace mirvel::platform
