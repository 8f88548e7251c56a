/*
 * Opens a file through a handle that shares it for reading only, checks its kind on that handle,
 * then moves the handle into a WindowsSourceFile, which keeps the sharing limits in force while
 * reads go on.
 */
#include "platform/backend/staged_copy.h"

#include <windows.h>

#include <algorithm>

#include "platform/handle_windows.h"
#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

class WindowsSourceFile : public SourceFileBackend {
public:
  explicit WindowsSourceFile(OwnedHandle h) : h_(std::move(h)) {}

  Result<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    // ReadFile counts in 32 bits, so a read is capped at 1 GiB: asked for 4 GiB, an uncapped cast
    // would give 0 and look like the end of the file.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(h_.get(), buf, chunk, &got, nullptr)) return last_os_error();
    return static_cast<size_t>(got);
  }

private:
  OwnedHandle h_;
};

}  // namespace

Result<SourceFile> open_source_file(const std::filesystem::path& path) {
  // Shared for reading only: nobody writes, renames or deletes it while it is checked and copied.
  OwnedHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.is_open()) return last_os_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return os_error(static_cast<int>(ERROR_INVALID_PARAMETER));
  if (!::GetFileInformationByHandle(h.get(), &info)) return last_os_error();
  // The open took the link itself, not its target, so a link shows up here; a link to a folder
  // gets this error too.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return os_error(static_cast<int>(ERROR_CANT_ACCESS_FILE));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return os_error(static_cast<int>(ERROR_INVALID_PARAMETER));
  return SourceFile(std::make_unique<WindowsSourceFile>(std::move(h)));
}

}  // namespace mirvel::platform
