#include "platform/file_moves_windows.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/handle_windows.h"
#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

// FileRenameInfoEx and its flags (Windows 10 1607 on), which the toolchain names only for
// newer targets than the programs'.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Readers hold a file for far less, while a running program refuses for good.
constexpr ULONGLONG kPatienceMs = 2000;

enum class Posix { done, unsupported, failed };

// The rename with POSIX semantics: a target that readers hold open (shared for deletion) is
// replaced all the same, as on Linux. File systems and systems without it answer "unsupported".
Posix posix_rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace, DWORD& code) {
  OwnedHandle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.is_open()) {
    code = ::GetLastError();
    return Posix::failed;
  }
  const std::wstring& name = to.native();
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  DWORD flags = kRenamePosixSemantics | (replace ? kRenameReplaceIfExists : 0);
  std::memcpy(buf.data(), &flags, sizeof flags);  // the union's Flags member, over ReplaceIfExists
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  if (!::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) {
    code = ::GetLastError();
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION
               ? Posix::unsupported
               : Posix::failed;
  }
  // What MOVEFILE_WRITE_THROUGH does: the rename is on disk before the call answers.
  (void)::FlushFileBuffers(h.get());
  return Posix::done;
}

bool held_by_another(DWORD code, const std::filesystem::path& to) {
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
  DWORD attrs = ::GetFileAttributesW(to.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Status move_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  DWORD code = 0;
  switch (posix_rename(from, to, replace, code)) {
    case Posix::done: return ok_status();
    case Posix::failed:
      if (!held_by_another(code, to)) return os_error(static_cast<int>(code));
      break;
    case Posix::unsupported: break;
  }
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  const ULONGLONG start = ::GetTickCount64();
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return ok_status();
    code = ::GetLastError();
    if (!replace || !held_by_another(code, to) || ::GetTickCount64() - start > kPatienceMs) {
      return os_error(static_cast<int>(code));
    }
    ::Sleep(attempt < 8 ? 0 : 1 + attempt % 4);
  }
}

}  // namespace mirvel::platform
