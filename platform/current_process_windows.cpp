#include <windows.h>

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

}  // namespace mirvel::platform
