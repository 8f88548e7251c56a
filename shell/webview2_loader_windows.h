#pragma once
// WebView2's loader, WebView2Loader.dll, which ships beside the program (mingw cannot link
// Microsoft's static loader). It is looked for only in the program's own folder and in System32:
// a plain LoadLibraryW would also take a copy someone planted in the current folder.

#include <windows.h>

#include <string>

#include "core/result.h"
#include "shell/com_ptr_windows.h"
#include "shell/hresult_text_windows.h"
#include "shell/shell.h"

#include <webview2_uuids.h>

namespace mirvel::shell {

class WebView2Loader {
public:
  // Loads the DLL and finds its entry; fails with a text naming the file and the system's code.
  static Result<WebView2Loader> load();

  // The installed runtime's environment, no browser folder of ours, profile data in
  // `user_data_folder`. `done` is called later on this thread's message loop, or never when the
  // call itself fails (then the failure is the answer).
  HRESULT create_environment(const std::wstring& user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

private:
  using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  CreateFn create_ = nullptr;
};

}  // namespace mirvel::shell
