/*
 * The Win32 and Winsock side of what a fake core needs: output, whole files, loopback listeners
 * and a few process facts. Paths come in as UTF-8 and are widened for the W calls; streams and
 * files share one write loop and one read loop over handles. Winsock is started by the first call
 * that listens, and its sockets stay open until the process ends. winsock2.h has to come before
 * windows.h, which may otherwise pull in the older winsock.h and clash with it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <vector>

#include "service/tests/cores/fake_core_system.h"

namespace mirvel::fake_core {

namespace {

// The first call measures, the second fills. The length is passed explicitly, so no terminator is
// counted: "é.txt" is 6 bytes in and 5 wide characters out.
std::wstring wide(const std::string& s) {
  // MultiByteToWideChar treats a length of 0 as an error.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

bool write_handle(HANDLE h, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    DWORD n = 0;
    // A write that succeeds but takes nothing counts as a failure, or the loop would never end.
    if (!::WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &n, nullptr) || n == 0) return false;
    off += n;
  }
  return true;
}

// The end of a pipe's data is its writer's close (ERROR_BROKEN_PIPE), a file's a read of nothing.
bool read_handle_to_end(HANDLE h, std::string& out) {
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return ::GetLastError() == ERROR_BROKEN_PIPE;
    if (n == 0) return true;
    out.append(buf, n);
  }
}

std::vector<SOCKET> listeners;

}  // namespace

void write_stream(int stream, const std::string& text) {
  (void)write_handle(::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), text);
}

void close_output() {
  // The slot is cleared as well as the handle closed, so a later write_stream finds no handle
  // there instead of a stale value.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::SetStdHandle(which, nullptr);
  }
}

bool read_stdin(std::string& out) { return read_handle_to_end(::GetStdHandle(STD_INPUT_HANDLE), out); }

int create_new_file(const std::string& path) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return 1;
  }
  // Read right after the failed call, before another call can replace it.
  DWORD e = ::GetLastError();
  return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? 0 : -1;
}

bool write_file(const std::string& path, const std::string& content) {
  std::wstring tmp = wide(path + ".tmp");
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool written = write_handle(h, content);
  ::CloseHandle(h);
  // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever `path` is already there.
  return written && ::MoveFileExW(tmp.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool read_file(const std::string& path, std::string& out) {
  // Sharing writes and deletion lets this open succeed while another process has the file open for
  // either, if that process shares reading.
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool read = read_handle_to_end(h, out);
  ::CloseHandle(h);
  return read;
}

std::string listen_on(const std::string& address, int port, bool udp) {
  // A static local runs WSAStartup once per process; later calls reuse its result, a failure
  // included.
  static bool started = [] {
    WSADATA wsa;
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!started) return "Winsock did not start";
  in_addr addr{};
  if (::inet_pton(AF_INET, address.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    return "refusing to listen outside loopback: " + address;
  }
  SOCKET s = ::WSASocketW(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  // As the real core: a port somebody else holds is refused, not shared.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<u_short>(port));
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (!udp && ::listen(s, 16) != 0)) {
    return "cannot listen on " + address + ":" + std::to_string(port) + ": Winsock error " +
           std::to_string(::WSAGetLastError());
  }
  listeners.push_back(s);
  return {};
}

// The null device is a character device that is no console.
bool stdin_is_null_device() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Pipes and disk files fail the type check; a console passes it but answers GetConsoleMode, so
  // it fails the last one.
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR && !::GetConsoleMode(h, &mode);
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

void wait_forever() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace mirvel::fake_core
