/*
 * Finds the loader DLL at run time and calls its entry through a pointer; load() must succeed
 * before create_environment(), since a default-made loader holds a null pointer.
 */
#include "shell/webview2_loader_windows.h"

#include "platform/os_error.h"

namespace mirvel::shell {

// Changes the default for the whole process; load() passes its own flags, which replace it, so the
// program's folder is still searched there.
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
  // The null arguments leave the browser folder and the options at the runtime's defaults.
  return create_(nullptr, user_data_folder.c_str(), nullptr, done);
}

}  // namespace mirvel::shell
