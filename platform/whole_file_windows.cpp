#include "platform/backend/whole_file.h"

#include "platform/handle_windows.h"
#include "platform/os_error.h"

namespace mirvel::platform {

// Handles are made without inheritance (no SECURITY_ATTRIBUTES), and shared as a POSIX program
// would expect: others may read, write, rename or delete the file meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  OwnedHandle h(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.is_open()) return last_os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return last_os_error();
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnedHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.is_open()) return last_os_error();
  if (Status s = write_all_to(h.get(), bytes); !s) return s;
  if (!::CloseHandle(h.release())) return last_os_error();
  return ok_status();
}

}  // namespace mirvel::platform
