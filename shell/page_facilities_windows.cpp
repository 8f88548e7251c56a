/*
 * Opens addresses and asks for a file through the Windows shell, answering the page before either
 * call returns. An address is checked by opener_may_open before anything is launched. The file
 * dialog is set up through COM one step at a time, and a step that fails ends the call with a
 * refusal carrying the system's error text. The page's side is UTF-8 and the system's side wide
 * text, so names, patterns and the chosen path are converted on the way.
 */
#include "shell/page_facilities_windows.h"

#include <objbase.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/wide_text_windows.h"
#include "shell/com_ptr_windows.h"

namespace mirvel::shell {
namespace {

using nlohmann::json;
using platform::utf8_text;
using platform::wide_text;

// COM for this thread for the call; a thread that has COM already keeps it as it is.
class ComScope {
public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    // S_FALSE, for a thread already in such an apartment, counts as success and needs its own
    // CoUninitialize; a failure such as RPC_E_CHANGED_MODE must not be balanced.
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  // A copy would call CoUninitialize a second time for one initialization.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

private:
  HRESULT hr_;
};

class WindowsPageFacilities final : public PageFacilities {
public:
  WindowsPageFacilities(platform::Processes& processes, std::function<HWND(Window&)> owner_of)
      : processes_(processes), owner_of_(std::move(owner_of)) {}

  void open_url(Window&, const std::string& url, PageAnswer answer) override {
    if (!opener_may_open(url)) return answer(false, json("не удалось открыть адрес: " + url).dump());
    // The path is made from the wide text: a narrow one would be read in the system's code page.
    const std::intptr_t started =
        processes_.shell_execute({"open", std::filesystem::path(wide_text(url)), "", platform::ShowWindow::Normal});
    // ShellExecute reports success as a value above 32, so 2 is refused with its number and 33 is
    // taken as started.
    if (started <= 32) {
      return answer(false, json("не удалось открыть адрес: ошибка оболочки " + std::to_string(started)).dump());
    }
    answer(true, "null");
  }

  void open_file(Window& window, const FileDialogOptions& options, PageAnswer answer) override {
    // Declared before the COM pointers, so that they are released before COM is closed for the
    // thread.
    ComScope com;
    ComPtr<IFileOpenDialog> dialog;
    HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                    reinterpret_cast<void**>(dialog.put()));
    // Holds the answer by reference; each use returns at once, so the page is answered once.
    auto failed = [&answer](HRESULT why) {
      answer(false, json("не удалось показать выбор файла: " + platform::os_error_text(static_cast<int>(why))).dump());
    };
    if (FAILED(hr)) return failed(hr);
    FILEOPENDIALOGOPTIONS flags = 0;
    // Read first, so the dialog's default options stay set beside the ones added here.
    if (FAILED(hr = dialog->GetOptions(&flags))) return failed(hr);
    // One existing file of the file system; the program's current folder stays where it is.
    flags |= FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
    flags &= ~static_cast<FILEOPENDIALOGOPTIONS>(FOS_ALLOWMULTISELECT);
    if (FAILED(hr = dialog->SetOptions(flags))) return failed(hr);
    if (!options.title.empty()) {
      const std::wstring title = wide_text(options.title);
      if (FAILED(hr = dialog->SetTitle(title.c_str()))) return failed(hr);
    }
    // Must live through SetFileTypes: the filter specs below hold only pointers into these
    // strings.
    const std::vector<WindowsFileType> types = windows_file_types(options);
    if (!types.empty()) {
      std::vector<COMDLG_FILTERSPEC> filters;
      for (const WindowsFileType& t : types) filters.push_back({t.name.c_str(), t.patterns.c_str()});
      if (FAILED(hr = dialog->SetFileTypes(static_cast<UINT>(filters.size()), filters.data()))) return failed(hr);
    }
    // Modal: the dialog runs its own message loop until the person answers.
    hr = dialog->Show(owner_of_ ? owner_of_(window) : nullptr);
    // Cancelling comes back as a failure code, so it is picked out before the FAILED test and
    // answered as success with null.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return answer(true, "null");
    if (FAILED(hr)) return failed(hr);
    ComPtr<IShellItem> item;
    if (FAILED(hr = dialog->GetResult(item.put()))) return failed(hr);
    wchar_t* path = nullptr;
    if (FAILED(hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return failed(hr);
    // Copied out first, because the path is memory of the COM allocator and is freed next.
    const std::string chosen = utf8_text(path);
    ::CoTaskMemFree(path);
    answer(true, json(chosen).dump());
  }

private:
  platform::Processes& processes_;
  std::function<HWND(Window&)> owner_of_;
};

}  // namespace

std::vector<WindowsFileType> windows_file_types(const FileDialogOptions& options) {
  std::vector<WindowsFileType> types;
  for (const FileFilter& f : options.filters) {
    WindowsFileType t{wide_text(f.name), {}};
    for (const std::string& ext : f.extensions) {
      // The separator goes only between patterns, so one extension gives "*.exe" and a filter
      // without extensions leaves the text empty.
      if (!t.patterns.empty()) t.patterns += L';';
      t.patterns += L"*." + wide_text(ext);
    }
    types.push_back(std::move(t));
  }
  return types;
}

bool opener_may_open(std::string_view url) {
  constexpr std::string_view kSchemes[] = {"https://", "mailto:", "tel:"};
  bool known = false;
  for (std::string_view s : kSchemes) {
    if (url.starts_with(s) && url.size() > s.size()) known = true;
  }
  if (!known) return false;
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test; as
    // unsigned they pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') return false;
  }
  return true;
}

std::unique_ptr<PageFacilities> windows_page_facilities(platform::Processes& processes,
                                                        std::function<HWND(Window&)> owner_of) {
  return std::make_unique<WindowsPageFacilities>(processes, std::move(owner_of));
}

}  // namespace mirvel::shell
