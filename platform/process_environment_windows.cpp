#include <windows.h>

#include <cwchar>

#include "platform/process_environment.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

ProcessEnvironment ProcessEnvironment::of_this_process() {
  ProcessEnvironment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  // One "NAME=value" after another, each ending with a NUL, the block with an empty one. Names
  // that begin with '=' are the shell's per-drive folders, no variables.
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    std::wstring_view e(entry);
    size_t eq = e.find(L'=', 1);
    if (e.front() == L'=' || eq == std::wstring_view::npos) continue;
    env.variables_.emplace(utf8_text(e.substr(0, eq)), utf8_text(e.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace mirvel::platform
