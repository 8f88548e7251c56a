#include "shell/sized_thread.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/wide_text_windows.h"

namespace mirvel::shell {
namespace {

struct Start {
  std::string name;
  std::function<void()> work;
};

DWORD WINAPI run(void* arg) {
  auto* start = static_cast<Start*>(arg);
  // Only a debugger or a crash dump shows it; older systems lack the call and keep none.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")))) {
    set(::GetCurrentThread(), platform::wide_text(start->name).c_str());
  }
  start->work();
  return 0;
}

}  // namespace

Status run_on_sized_thread(const std::string& name, size_t stack_bytes, std::function<void()> work) {
  Start start{name, std::move(work)};
  // The size is the stack's reservation, as the executable's own 1 MiB is.
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, run, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return Error(platform::last_os_error().joined());
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return ok_status();
}

}  // namespace mirvel::shell
