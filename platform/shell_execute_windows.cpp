#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/processes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

std::intptr_t shell_code_of(DWORD error, std::intptr_t inst_app) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return kShellFileNotFound;
    case ERROR_PATH_NOT_FOUND: return kShellPathNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANCELLED: return kShellAccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return kShellOutOfMemory;
    case ERROR_BAD_EXE_FORMAT: return kShellBadFormat;
    default: return inst_app > 0 && inst_app <= 32 ? inst_app : kShellOtherError;
  }
}

std::intptr_t shell_execute(const ShellExecuteRequest& request) {
  const std::wstring verb = wide_text(request.verb);
  // One argument, quoted so the program reads it back whole; the path carries no quote.
  std::wstring parameters;
  if (!request.parameters.empty()) {
    auto line = command_line_of(L"x", {request.parameters});
    if (!line) return kShellOtherError;
    parameters = line->substr(4);  // after the placeholder program and its blank
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Synchronous, so "runas" answers once the prompt has; no dialog of the shell's own.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb.empty() ? nullptr : verb.c_str();
  info.lpFile = request.file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = request.show == ShowWindow::Hidden ? SW_HIDE : SW_SHOWNORMAL;
  // The shell may hand the start to COM; a thread that has COM its own way keeps it.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const BOOL started = ::ShellExecuteExW(&info);
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!started) return shell_code_of(error, reinterpret_cast<std::intptr_t>(info.hInstApp));
  // Not waited for.
  if (info.hProcess) ::CloseHandle(info.hProcess);
  return kShellStarted;
}

}  // namespace mirvel::platform
