#include "platform/rotating_log.h"

#include <windows.h>

#include "platform/backend/file_replacement.h"
#include "platform/file_security_windows.h"
#include "platform/handle_windows.h"
#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

// Each try takes the lock on the file that `log` names now; another process may rotate it
// between the open and the lock, and then the next try opens the new generation.
constexpr int kTries = 16;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows' byte-range locks are mandatory: the lock is on a byte far past any log's end, so
// readers of the log are never refused.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// What `path` names now, without following a link.
bool info_of_name(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
  OwnedHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.is_open() && ::GetFileInformationByHandle(h.get(), &info);
}

OwnedHandle open_log(const std::filesystem::path& log, const SecurityDescriptor& sd, bool with_dacl) {
  SECURITY_ATTRIBUTES sa = sd.attributes();
  const DWORD access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE |
                       (with_dacl ? READ_CONTROL | WRITE_DAC : 0);
  return OwnedHandle(::CreateFileW(log.c_str(), access, kShareAll, &sa, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Held from the lock to the end of one try.
class LockedRange {
public:
  explicit LockedRange(HANDLE h) : h_(h) {}
  ~LockedRange() {
    if (locked_) {
      OVERLAPPED at{};
      at.OffsetHigh = kLockOffsetHigh;
      ::UnlockFileEx(h_, 0, 1, 0, &at);
    }
  }
  LockedRange(const LockedRange&) = delete;
  LockedRange& operator=(const LockedRange&) = delete;

  Status lock() {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return last_os_error();
    locked_ = true;
    return ok_status();
  }

private:
  HANDLE h_;
  bool locked_ = false;
};

}  // namespace

Status append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                              uint64_t rotate_above, std::string_view line) {
  auto sd = protected_descriptor(Reach::owner_only, false);
  if (!sd) return std::move(sd).error();
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Appending only, and shared for deletion so that the log can be rotated while it is open;
    // its DACL is narrowed where this user may change it.
    bool may_narrow = true;
    OwnedHandle h = open_log(log, *sd, true);
    if (!h.is_open() && ::GetLastError() == ERROR_ACCESS_DENIED) {
      may_narrow = false;
      h = open_log(log, *sd, false);
    }
    if (!h.is_open()) return last_os_error();
    LockedRange lock(h.get());
    if (Status s = lock.lock(); !s) return s;
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    if (!::GetFileInformationByHandle(h.get(), &held)) return last_os_error();
    if (held.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return os_error(static_cast<int>(ERROR_CANT_ACCESS_FILE));
    if (!info_of_name(log, named) || !same_file(held, named)) continue;  // rotated away while we waited for the lock
    if (may_narrow) (void)narrow(h.get(), Reach::owner_only, false);
    uint64_t size = (static_cast<uint64_t>(held.nFileSizeHigh) << 32) | held.nFileSizeLow;
    if (size > rotate_above && rename_file(log, previous)) continue;  // the line starts the next generation
    return write_all_to(h.get(), line);
  }
  return os_error(ErrorKind::busy);
}

}  // namespace mirvel::platform
