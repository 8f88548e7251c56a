#include "platform/backend/owner_only_files.h"

#include "platform/file_security_windows.h"
#include "platform/folder_creation_windows.h"
#include "platform/handle_windows.h"
#include "platform/os_error.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

// The folder itself, opened to read its owner and set its DACL; `follow` lets a link lead to
// its target, as stat does.
Result<OwnedHandle> open_folder(const std::filesystem::path& dir, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  OwnedHandle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                              nullptr));
  if (!h.is_open()) return last_os_error();
  return h;
}

Result<DWORD> attributes_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return last_os_error();
  return info.dwFileAttributes;
}

}  // namespace

Status ensure_owner_only_dir(const std::filesystem::path& dir) {
  if (Status made = create_folders(dir, Reach::others_read); !made) return made;
  auto h = open_folder(dir, false);
  if (!h) return std::move(h).error();
  auto attrs = attributes_of(h->get());
  if (!attrs) return std::move(attrs).error();
  if (*attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error("папка " + utf8_text(dir.native()) + " - ссылка, писать в неё нельзя", ErrorKind::access_denied);
  }
  if (!(*attrs & FILE_ATTRIBUTE_DIRECTORY)) return os_error(static_cast<int>(ERROR_DIRECTORY));
  if (Status mine = check_owned_by_me(h->get()); !mine) return mine;
  return narrow(h->get(), Reach::others_read, true);
}

Status move_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` fails, and a junction or link is renamed
  // itself. The system account may rename a folder another user owns under C:\ProgramData, whose
  // own ACL grants it the deletion of children.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return last_os_error();
  return ok_status();
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  if (Status made = create_folders(dir, Reach::owner_only); !made) return made;
  auto h = open_folder(dir, true);
  if (!h) return std::move(h).error();
  auto attrs = attributes_of(h->get());
  if (!attrs) return std::move(attrs).error();
  if (!(*attrs & FILE_ATTRIBUTE_DIRECTORY)) return os_error(static_cast<int>(ERROR_DIRECTORY));
  if (Status mine = check_owned_by_me(h->get()); !mine) return mine;
  return narrow(h->get(), Reach::owner_only, true);
}

}  // namespace mirvel::platform
