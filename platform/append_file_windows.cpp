#include "platform/backend/append_file.h"

#include <windows.h>

#include "platform/handle_windows.h"
#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WindowsAppendFile : public AppendFileBackend {
public:
  explicit WindowsAppendFile(OwnedHandle h) : h_(std::move(h)) {}

  Result<uint64_t> length() const override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h_.get(), &size)) return last_os_error();
    return static_cast<uint64_t>(size.QuadPart);
  }

  Status write(std::string_view bytes) override { return write_all_to(h_.get(), bytes); }

private:
  OwnedHandle h_;
};

}  // namespace

Result<AppendFile> create_append_file(const std::filesystem::path& path) {
  // Truncation needs write access; the handle kept is reopened from it with append access only,
  // so the same file is kept whatever happens to the name meanwhile.
  OwnedHandle made(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!made.is_open()) return last_os_error();
  OwnedHandle h(::ReOpenFile(made.get(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, 0));
  if (!h.is_open()) return last_os_error();
  return AppendFile(std::make_unique<WindowsAppendFile>(std::move(h)));
}

}  // namespace mirvel::platform
