#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/pipes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform::windows_backend {

namespace {

// What the token of this program holds of `kind` (TokenUser, TokenOwner), empty when the system
// cannot tell.
std::vector<unsigned char> own_token(TOKEN_INFORMATION_CLASS kind) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), kind, buf.data(), size, &size)) return {};
  return buf;
}

// What the client's own handle tells of the server. None of it opens the server's process,
// which a program of the person's account may not do to one of the system's.
Result<PipeServerFacts> server_facts(HANDLE pipe) {
  const std::string what = "cannot read the server's credentials";
  PipeServerFacts facts;
  ULONG pid = 0, session = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return last_os_error().context(what);
  if (!::GetNamedPipeServerSessionId(pipe, &session)) return last_os_error().context(what);
  facts.pid = pid;
  facts.session = session;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                               nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return os_error(static_cast<int>(rc)).context(what);
  std::vector<unsigned char> user = own_token(TokenUser), default_owner = own_token(TokenOwner);
  if (user.empty() || default_owner.empty()) {
    ::LocalFree(descriptor);
    return last_os_error().context(what);
  }
  // Ours: of our user, or of the owner our own objects get (an elevated administrator's are the
  // Administrators group's).
  if (::IsWellKnownSid(owner, WinLocalSystemSid)) {
    facts.owner = PipeServerFacts::Owner::system;
  } else if (::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) ||
             ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(default_owner.data())->Owner)) {
    facts.owner = PipeServerFacts::Owner::own;
  }
  ::LocalFree(descriptor);
  return facts;
}

}  // namespace

Result<std::string> pipe_exchange(const std::filesystem::path& path, std::string_view request,
                                  std::chrono::milliseconds timeout, const PipeServerCheck& check) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  OwnedHandle pipe = open_pipe_client(path);
  if (!pipe.is_open()) return last_os_error().context("cannot connect to " + utf8_text(path.native()));
  Result<PipeServerFacts> facts = server_facts(pipe.get());
  if (!facts) return std::move(facts).error();
  if (Status s = check(*facts); !s) return std::move(s).error();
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
