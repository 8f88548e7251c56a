#include "shell/webview2_loader_windows.h"

#include <cstdio>

#include "platform/os_error.h"
#include "platform/wide_text_windows.h"

namespace mirvel::shell {

void restrict_library_search() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Result<WebView2Loader> WebView2Loader::load() {
  HMODULE dll = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dll) {
    return platform::last_os_error().context("WebView2Loader.dll is not in the program's folder or cannot be loaded");
  }
  WebView2Loader loader;
  loader.create_ = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(::GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!loader.create_) {
    return platform::last_os_error().context("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  }
  // The module stays loaded for the life of the process: the runtime's objects live in it.
  return loader;
}

HRESULT WebView2Loader::create_environment(const std::wstring& user_data_folder,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  return create_(nullptr, user_data_folder.c_str(), nullptr, done);
}

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = code;
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return text + ": no WebView2 runtime is installed";
  wchar_t* message = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, DWORD(hr), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (n > 0 && message) {
    std::wstring w(message, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    text += ": " + platform::utf8_text(w);
  }
  ::LocalFree(message);
  return text;
}

}  // namespace mirvel::shell
