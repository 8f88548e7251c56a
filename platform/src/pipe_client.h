#pragma once
// The client end of the service's local pipe (Windows: a named pipe; here a Unix domain socket):
// one connection per exchange, one request written, one reply line read, then closed.
// Safe from several threads at once; nothing is kept between calls.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

// Connects to the socket at `path`, checks that its server runs as root or as our own user
// (the request carries the person's server credentials), writes `request` whole, then reads up
// to and including the first line feed, or to the end of the stream when the server closes
// first (an empty text when it closes without writing). Writes never raise SIGPIPE.
// The whole exchange is bounded by `timeout`: a write that has not gone through by then fails;
// once the request is written, a reply that does not end by then gives what came so far (an
// empty text when nothing came), as a server that closed without answering would.
// Fails when the socket is absent, busy (its backlog is full: the server is serving another
// client), served by another user, or when the write or the read fails. The reply's bytes are
// not checked here.
Result<std::string> pipe_exchange(const std::filesystem::path& path, std::string_view request,
                                  std::chrono::milliseconds timeout);

}  // namespace mirvel::platform
