#pragma once
// A request between its reading and its dispatch.

#include <variant>

#include "core/pipe_request.h"
#include "core/pipe_status.h"
#include "service/core_processes.h"

namespace mirvel::service {

struct PreparedConnect {
  ConnectPlan plan;
};
struct PreparedDisconnect {};
struct PreparedStatus {
  bool proxy_pid = false;  // name the proxy core's process (pipe_request.h)
};
struct PreparedUpdate {
  pipe::UpdateRequest texts;
};
// An error found while reading or preparing, ready to be sent.
struct PreparedReply {
  pipe::Status status;
};

// What one request line reads as: the request, or the ready reply for a line that is none.
using ReadRequest = std::variant<pipe::Request, PreparedReply>;

using PreparedRequest =
    std::variant<PreparedConnect, PreparedDisconnect, PreparedStatus, PreparedUpdate, PreparedReply>;

}  // namespace mirvel::service
