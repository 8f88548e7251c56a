#include "shell/hresult_text_windows.h"

#include <cstdio>

#include "platform/wide_text_windows.h"

namespace mirvel::shell {

std::string hresult_text(HRESULT hr) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg(buf ? buf : L"", n);
  if (buf) ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ' || msg.back() == L'.')) {
    msg.pop_back();
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return (msg.empty() ? std::string("error") : platform::utf8_text(msg)) + " (" + code + ")";
}

}  // namespace mirvel::shell
