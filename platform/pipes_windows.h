#pragma once
// The Windows backend's own parts of the pipe, put together into its Pipes in
// pipe_server_windows.cpp. The pipe is of message type: a client's zero-length message is its
// "nothing more comes", since named pipes have no half close; clients read it as a byte stream.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/handle_windows.h"
#include "platform/overlapped_io_windows.h"
#include "platform/pipes.h"

namespace mirvel::platform::windows_backend {

// Opens the client end of the pipe `path` for overlapped use, without waiting for a busy one;
// the server may identify the client but not act as it. Null with GetLastError set on failure.
OwnedHandle open_pipe_client(const std::filesystem::path& path);

// Reads from the client end up to and including the first line feed, or to the end of the data
// (the server closed or disconnected). Past `deadline` it gives what came so far and sets
// `timed_out`.
Result<std::string> read_reply_line(HANDLE pipe, OverlappedCall& io, IoDeadline deadline, bool& timed_out);

PipeDial dial_pipe(const std::filesystem::path& path);

Result<std::string> pipe_exchange(const std::filesystem::path& path, std::string_view request,
                                  std::chrono::milliseconds timeout, const PipeServerCheck& check);

}  // namespace mirvel::platform::windows_backend
