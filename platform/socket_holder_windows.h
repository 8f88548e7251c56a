#pragma once
// Whether a given process holds a socket bound to a local port, found through its handles, for
// a table of TCP listeners or UDP sockets that names no owner (wine's names none).

#include <windows.h>

#include <cstdint>

namespace mirvel::platform {

// True when one of the process's handles is a socket of `type` (SOCK_STREAM, SOCK_DGRAM) whose
// local port is `port` (where the system cannot tell a duplicated socket's type, as wine cannot,
// one of either type). False when the process cannot be opened for duplicating its handles.
bool process_holds_socket_on(DWORD pid, std::uint16_t port, int type);

}  // namespace mirvel::platform
