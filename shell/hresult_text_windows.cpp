/*
 * Joins the system's message, or "error" when it is empty, to the code in eight hex digits.
 */
#include "shell/hresult_text_windows.h"

#include <cstdio>

#include "platform/system_message_windows.h"

namespace mirvel::shell {

std::string hresult_text(HRESULT hr) {
  std::string msg = platform::system_message(static_cast<unsigned long>(hr));
  // One closing full stop goes, since the code follows in brackets.
  if (!msg.empty() && msg.back() == '.') msg.pop_back();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return (msg.empty() ? std::string("error") : msg) + " (" + code + ")";
}

}  // namespace mirvel::shell
