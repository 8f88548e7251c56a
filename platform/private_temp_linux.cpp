#include "platform/backend/private_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/backend/file_replacement.h"
#include "platform/os_error.h"
#include "platform/backend_linux.h"
#include "platform/fd_linux.h"

namespace mirvel::platform {

std::filesystem::path user_temp_dir(const Paths& paths) {
  return paths.temp_dir() / ("mirvel-" + std::to_string(::getuid()));
}

namespace {

// Whether `dir` is a real folder of this user, narrowed to 0700 through the opened folder itself,
// so a link or a folder swapped in meanwhile is never the one changed.
bool claim_own_dir(const std::filesystem::path& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return (st.st_mode & 07777) == 0700 || ::fchmod(fd.get(), 0700) == 0;
}

// A private folder of this user's own under `temp`: one made by an earlier fall-back, or a new
// one with a name nobody could have foreseen.
Result<std::filesystem::path> fallback_temp_dir(const std::filesystem::path& temp, const std::string& stem) {
  const std::string prefix = stem + "-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && claim_own_dir(it->path())) return it->path();
  }
  std::string name = (temp / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(name.data())) return last_os_error();
  if (::chmod(name.c_str(), 0700) != 0) return last_os_error();
  return std::filesystem::path(name);
}

}  // namespace

Result<std::filesystem::path> ensure_user_temp_dir(const Paths& paths) {
  const std::filesystem::path dir = user_temp_dir(paths);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  if (claim_own_dir(dir)) return dir;
  // Another user's folder, a link or a file in its place: never written into, and no reason for
  // the person's downloads to stop.
  return fallback_temp_dir(paths.temp_dir(), dir.filename().string());
}

namespace {

class LinuxPartialFile : public PartialFileBackend {
public:
  LinuxPartialFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  LinuxPartialFile(const LinuxPartialFile&) = delete;
  LinuxPartialFile& operator=(const LinuxPartialFile&) = delete;
  ~LinuxPartialFile() override { discard(); }

  const std::filesystem::path& path() const override { return path_; }

  Status write(std::string_view data) override { return write_all_to(fd_, data); }

  Status close() override {
    if (fd_ < 0) return ok_status();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return last_os_error();
    return ok_status();
  }

  Status commit(const std::filesystem::path& final_path) override {
    if (Status s = close(); !s) return s;
    if (Status s = rename_file(path_, final_path); !s) {
      discard();
      return s;
    }
    committed_ = true;
    return ok_status();
  }

private:
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_) ::unlink(path_.c_str());
    committed_ = true;
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

Result<PartialFile> create_partial_file(const std::filesystem::path& dir) {
  std::string name = (dir / ".download-XXXXXX").string();
  // mkostemp creates with O_EXCL, so a link planted at the name is never followed.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return last_os_error();
  if (::fchmod(fd, 0700) != 0) {
    Error e = last_os_error();
    ::close(fd);
    ::unlink(name.c_str());
    return e;
  }
  return PartialFile(std::make_unique<LinuxPartialFile>(std::filesystem::path(name), fd));
}

}  // namespace mirvel::platform
