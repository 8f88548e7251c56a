#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/pipes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform::windows_backend {

namespace {

// The user the token of `process` runs as, or empty when the system cannot tell.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  return buf;
}

PSID sid_of(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = utf8_text(text);
  ::LocalFree(text);
  return out;
}

// The request carries the person's credentials: only a server of the system's account or of
// our own user may have it.
Status check_server(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) {
    return last_os_error().context("cannot read the server's credentials");
  }
  OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.is_open()) return last_os_error().context("cannot read the server's credentials");
  std::vector<unsigned char> server = token_user(process.get());
  std::vector<unsigned char> own = token_user(::GetCurrentProcess());
  if (server.empty() || own.empty()) return last_os_error().context("cannot read the server's credentials");
  if (::IsWellKnownSid(sid_of(server), WinLocalSystemSid) || ::EqualSid(sid_of(server), sid_of(own))) {
    return ok_status();
  }
  return Error("the pipe's server runs as user " + sid_text(sid_of(server)));
}

}  // namespace

Result<std::string> pipe_exchange(const std::filesystem::path& path, std::string_view request,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  OwnedHandle pipe = open_pipe_client(path);
  if (!pipe.is_open()) return last_os_error().context("cannot connect to " + utf8_text(path.native()));
  if (Status s = check_server(pipe.get()); !s) return std::move(s).error();
  OverlappedCall io;
  if (!io.usable()) return last_os_error().context("cannot write the request");

  // One message, so that a server reading messages takes the request as it was written.
  std::string framed(request);
  framed.push_back('\n');
  std::string_view left = framed;
  while (!left.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1u << 30));
    BOOL started = ::WriteFile(pipe.get(), left.data(), chunk, nullptr, io.start());
    OverlappedCall::End end = io.finish(pipe.get(), started, deadline);
    if (end.error != ERROR_SUCCESS) return os_error(static_cast<int>(end.error)).context("cannot write the request");
    if (end.bytes == 0) return os_error(ERROR_WRITE_FAULT).context("cannot write the request");
    left.remove_prefix(end.bytes);
  }
  bool timed_out = false;
  auto line = read_reply_line(pipe.get(), io, deadline, timed_out);
  if (!line) return std::move(line).error().context("cannot read the reply");
  return line;
}

}  // namespace mirvel::platform::windows_backend
