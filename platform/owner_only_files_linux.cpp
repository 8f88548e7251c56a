/*
 * Creates folders and holds them to an owner and a mode. Both ensure functions create what is
 * missing, then inspect the folder and strip excess permissions, so one that already existed meets
 * the same checks. ensure_owner_only_dir leaves others their read access and refuses a link;
 * ensure_private_dir follows links and leaves access to the owner alone.
 */
#include "platform/backend/owner_only_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folder_creation_linux.h"
#include "platform/os_error.h"

namespace mirvel::platform {

Status ensure_owner_only_dir(const std::filesystem::path& dir) {
  if (Status made = create_folders(dir, 0755); !made) return made;
  struct stat st {};
  // lstat describes the link itself; stat would describe its target and the check below could not
  // see the link.
  if (::lstat(dir.c_str(), &st) != 0) return last_os_error();
  if (S_ISLNK(st.st_mode)) {
    return Error("папка " + dir.string() + " - ссылка, писать в неё нельзя", ErrorKind::access_denied);
  }
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  if (st.st_uid != ::geteuid()) return os_error(EPERM);
  // Only write access for group and others is removed: 0775 becomes 0755, and 0700 is left alone.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 07755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
    return last_os_error();
  }
  return ok_status();
}

Status move_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes an existing `to` fail, where a plain rename would replace an empty
  // folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_os_error();
  return ok_status();
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  // Missing parents are made private too, as the XDG rule asks of ~/.config.
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    // The loop also visits parents that exist, "/" included, so EEXIST is expected.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  if (st.st_uid != ::geteuid()) return os_error(EPERM);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0) {
    return last_os_error();
  }
  return ok_status();
}

}  // namespace mirvel::platform
