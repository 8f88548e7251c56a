#pragma once
// A COM or WebView2 failure as a person reads it in the log: the system's text for the code and
// the code itself, "Неопознанная ошибка (0x80004005)".

#include <windows.h>

#include <string>

namespace mirvel::shell {

std::string hresult_text(HRESULT hr);

}  // namespace mirvel::shell
