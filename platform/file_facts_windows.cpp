/*
 * Answers what stands at a path and what a folder holds, turning Windows attributes and times into
 * portable values. file_facts follows links, while list_folder reports a link as a link.
 */
#include "platform/backend/file_facts.h"

#include <windows.h>

#include <cstdint>

#include "platform/handle_windows.h"
#include "platform/os_error.h"
#include "platform/wall_time_windows.h"

namespace mirvel::platform {

namespace {

// 100 ns ticks from 1601 to 1970.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

// The second code means a folder along the path is missing, so nothing is at the path either.
bool names_nothing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::chrono::system_clock::time_point wall_time_of(const FILETIME& ft) {
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Signed, so a time shortly before 1970 comes out negative. A count 10,000,000 ticks past the
  // epoch gives 1,000,000,000 ns, one second into 1970.
  auto since_epoch = std::chrono::nanoseconds((static_cast<int64_t>(ticks) - static_cast<int64_t>(kUnixEpochTicks)) * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Result<FileFacts> file_facts(const std::filesystem::path& path) {
  // Opening the path (a folder needs backup semantics) follows links to what they name.
  OwnedHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.is_open()) {
    DWORD code = ::GetLastError();
    // A missing path is an answer, not a failure: the default facts stand for it.
    if (names_nothing(code)) return FileFacts{};
    return os_error(static_cast<int>(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return last_os_error();
  const FileKind kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::folder : FileKind::file;
  return FileFacts{kind, wall_time_of(info.ftLastWriteTime)};
}

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) {
  std::vector<FolderEntry> found;
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return last_os_error();
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    FileKind kind = FileKind::file;
    // Tested before the folder attribute, because a link to a folder carries both and would
    // otherwise be listed as a folder.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      kind = FileKind::link;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = FileKind::folder;
    }
    found.push_back({dir / name, kind});
  } while (::FindNextFileW(find, &data));
  // Read before FindClose, which may change the last error.
  DWORD code = ::GetLastError();
  ::FindClose(find);
  // Running out of entries is the normal end; another code means the listing is incomplete, so it
  // is dropped.
  if (code != ERROR_NO_MORE_FILES) return os_error(static_cast<int>(code));
  return found;
}

}  // namespace mirvel::platform
