#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/handle_windows.h"
#include "platform/socket_holder_windows.h"

namespace mirvel::platform {

namespace {

// SystemExtendedHandleInformation and its records, which the SDK's headers do not declare.
constexpr ULONG kExtendedHandleInformation = 64;
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};

struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

using QuerySystemInformation = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// The system's handle table, empty when it cannot be read.
std::vector<unsigned char> handle_table() {
  static const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return {};
  std::vector<unsigned char> buf(1 << 16);
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    NTSTATUS st = query(kExtendedHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
    if (st == kInfoLengthMismatch) {
      buf.resize(std::max<size_t>(buf.size() * 2, needed + 4096));
      continue;
    }
    if (st < 0) return {};
    return buf;
  }
  return {};
}

}  // namespace

bool process_holds_socket_on(DWORD pid, std::uint16_t port, int type) {
  OwnedHandle process(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
  if (!process.is_open()) return false;
  const std::vector<unsigned char> table = handle_table();
  if (table.size() < sizeof(HandleTable)) return false;
  const auto* t = reinterpret_cast<const HandleTable*>(table.data());
  const size_t fits = (table.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
  const size_t count = std::min<size_t>(t->count, fits);
  for (size_t i = 0; i < count; ++i) {
    const HandleEntry& e = t->entries[i];
    if (e.process_id != pid) continue;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(e.handle), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      continue;
    }
    OwnedHandle held(copy);
    sockaddr_storage ss{};
    int len = sizeof ss;
    // Any handle that is no socket fails here (WSAENOTSOCK).
    if (::getsockname(reinterpret_cast<SOCKET>(copy), reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (ss.ss_family != AF_INET || ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port) != port) continue;
    // Wine answers WSAENOTSOCK for the type of a duplicated socket (whose name it gives): there
    // the port alone tells.
    int held_type = 0;
    int type_len = sizeof held_type;
    if (::getsockopt(reinterpret_cast<SOCKET>(copy), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&held_type),
                     &type_len) != 0 ||
        held_type == type) {
      return true;
    }
  }
  return false;
}

}  // namespace mirvel::platform
