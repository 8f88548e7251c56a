#include <windows.h>

#include "platform/testing/under_wine.h"

namespace mirvel::platform::testing {

// Wine's ntdll exports its version; Windows' has no such function.
bool runs_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace mirvel::platform::testing
