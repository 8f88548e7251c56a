/*
 * Splits the process's wide command line anew and converts each piece to UTF-8, ignoring main()'s
 * arguments unless the split fails.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/program_arguments.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // A failed split falls back to the ANSI arguments rather than to none.
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(utf8_text(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace mirvel::platform
