#include <windows.h>

#include <vector>

#include "platform/testing/runs_as_root.h"

namespace mirvel::platform::testing {

// The machine's own account here is LocalSystem, which the service runs as.
bool runs_as_root() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool read = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  return read && ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid);
}

}  // namespace mirvel::platform::testing
