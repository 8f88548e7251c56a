#include "platform/backend/file_facts.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::file;
  if (S_ISDIR(mode)) return FileKind::folder;
  if (S_ISLNK(mode)) return FileKind::link;
  return FileKind::other;
}

}  // namespace

Result<FileFacts> file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR: a file where a folder of the path should be, which is nothing at the path either.
    if (errno == ENOENT || errno == ENOTDIR) return FileFacts{};
    return last_os_error();
  }
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileFacts{kind_of(st.st_mode), std::chrono::system_clock::time_point(
                                            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))};
}

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) {
  std::vector<FolderEntry> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // An entry gone since the listing read it is not listed.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    found.push_back({it->path(), kind_of(st.st_mode)});
  }
  if (ec) return os_error(ec.value());
  return found;
}

}  // namespace mirvel::platform
