#include <windows.h>

#include "platform/testing/relocated_registry.h"

namespace mirvel::platform::testing {

// The tree is named by the tag that ends the root's pipe name (registry_windows.cpp).
void remove_relocated_registry(const Paths& paths) {
  std::wstring pipe = paths.service_pipe_path().native();
  size_t dash = pipe.rfind(L'-');
  if (dash == std::wstring::npos) return;
  std::wstring tree = L"Software\\Mirvel-root-" + pipe.substr(dash + 1);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, tree.c_str());
  ::RegDeleteKeyW(HKEY_CURRENT_USER, tree.c_str());
}

}  // namespace mirvel::platform::testing
