/*
 * Answers questions about the running process, and removes its environment variables, through
 * direct Win32 calls.
 */
#include <windows.h>

#include <vector>

#include "platform/current_process.h"
#include "platform/processes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

uint32_t current_process_id() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

bool remove_environment_variable(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  std::wstring wide = wide_text(name);
  if (::SetEnvironmentVariableW(wide.c_str(), nullptr)) return true;
  // Removing a variable that is not there is no failure.
  return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

bool runs_as_system_account() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The first query has no buffer and just reports the size needed; if the size stays 0, read
  // below is false and no SID is looked at.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool read = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  // The Sid pointer leads into the user buffer, so the buffer must outlive this check.
  return read && ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid);
}

}  // namespace mirvel::platform
