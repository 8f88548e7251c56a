#pragma once
// The pipe failing by a FaultPlan, in front of another one. Facility "pipes"; the subject of a
// call is the pipe's path (a server's, connection's or call's calls: the path it was made for).
// Operations: create_server, dial, exchange, and the calls of what they make: accept, read,
// write_all, client_executable, send, read_line. A failure answers the fault's message, or the
// system error numbered by its status (EIO when it has none); a failing dial is unreachable with
// that error's text, and a failing accept leaves the waiting client waiting. Thread-safe.

#include "platform/pipes.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kPipesFacility[] = "pipes";

class FaultyPipes : public Pipes {
public:
  FaultyPipes(Pipes& target, FaultPlan& plan) : target_(target), gate_(plan, kPipesFacility) {}

  Result<std::unique_ptr<PipeServer>> create_server(PipeServerOptions options) override;
  PipeDial dial(const std::filesystem::path& path) override;
  Result<std::string> exchange(const std::filesystem::path& path, std::string_view request,
                               std::chrono::milliseconds timeout, const PipeServerCheck& check) override;

private:
  Pipes& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing
