#pragma once
// The opener and the file dialog of the WebView2 shell: an address handed to its default
// handler through the shell's "open" verb (ShellExecuteW, through the platform's processes), and
// the system's open-file dialog (IFileOpenDialog). Main thread only: a thread in a
// single-threaded COM apartment, whose message loop the dialog runs while it is shown.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"
#include "shell/file_dialog.h"
#include "shell/page_calls.h"

namespace mirvel::shell {

// Whether the opener hands `url` on: an https, mailto or tel address (the scheme as it stands)
// with no blank, control character or quote in it, so the shell can read it as nothing but one
// address and never as a file or a program. The access list narrows it further (https alone).
bool opener_may_open(std::string_view url);

// One entry of the dialog's file types (a COMDLG_FILTERSPEC's two texts): the filter's name and
// its patterns, "*.exe;*.com" (the dialog compares extensions without regard to case).
struct WindowsFileType {
  std::wstring name, patterns;
  bool operator==(const WindowsFileType&) const = default;
};
std::vector<WindowsFileType> windows_file_types(const FileDialogOptions& options);

// `processes` outlives the facilities; `owner_of` gives the window a dialog belongs to.
std::unique_ptr<PageFacilities> windows_page_facilities(platform::Processes& processes,
                                                        std::function<HWND(Window&)> owner_of);

}  // namespace mirvel::shell
