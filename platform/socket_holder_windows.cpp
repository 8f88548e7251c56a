#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>

#include "platform/handle_windows.h"
#include "platform/socket_holder_windows.h"

namespace mirvel::platform {

namespace {

// Handle values are multiples of four; past this many a process is not looked through further.
constexpr ULONG_PTR kMostHandles = 1 << 16;

// Whether `socket` is bound to `port` and of `type` (either type where the system cannot tell a
// duplicated socket's type).
bool is_socket_on(HANDLE socket, std::uint16_t port, int type) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  // Any handle that is no socket fails here (WSAENOTSOCK).
  if (::getsockname(reinterpret_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family != AF_INET || ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port) != port) return false;
  // Wine answers WSAENOTSOCK for the type of a duplicated socket (whose name it gives): there
  // the port alone tells.
  int held_type = 0;
  int type_len = sizeof held_type;
  return ::getsockopt(reinterpret_cast<SOCKET>(socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&held_type),
                      &type_len) != 0 ||
         held_type == type;
}

}  // namespace

// The one process's own handles, each value tried in turn, and not the system's handle table
// (SystemExtendedHandleInformation): wine 8's server walks every process's table for that one
// and has crashed in it while other processes came and went, leaving every wine process that
// waited on it asleep for good. Only wine gets here: Windows' tables name every socket's owner.
bool process_holds_socket_on(DWORD pid, std::uint16_t port, int type) {
  OwnedHandle process(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.is_open()) return false;
  DWORD open = 0;
  if (!::GetProcessHandleCount(process.get(), &open)) open = 0;  // then every value up to the bound
  DWORD seen = 0;
  for (ULONG_PTR value = 4; value <= 4 * kMostHandles && (open == 0 || seen < open); value += 4) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      continue;
    }
    ++seen;
    OwnedHandle held(copy);
    if (is_socket_on(copy, port, type)) return true;
  }
  return false;
}

}  // namespace mirvel::platform
