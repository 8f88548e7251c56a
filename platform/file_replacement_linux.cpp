/*
 * Replaces files by writing a temporary file beside the target and then renaming or linking it
 * into place. begin_file_replacement creates the file and gives its descriptor to a
 * LinuxReplacement, whose write, finish and commit run in that order. done_ marks that the
 * temporary name is no longer this object's to remove, and discard() is the one place that removes
 * it. replacement_leftovers finds such files by the exact shape of their names.
 */
#include "platform/backend/file_replacement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/os_error.h"
#include "platform/fd_linux.h"
#include "platform/replacement_names.h"

namespace mirvel::platform {

namespace {

// A value outside the enum falls through to the strictest mode.
mode_t mode_for(FileAccess access) {
  switch (access) {
    case FileAccess::owner_only: return 0600;
    case FileAccess::readable_by_all: return 0644;
    case FileAccess::executable: return 0755;
  }
  return 0600;
}

// Random where the system has entropy at hand, else still distinct between writers.
std::filesystem::path temp_name(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Process id in the high half, counter in the low: process 5 at count 2 gives
    // 0x0000000500000002, so neither two live processes nor two calls in one soon repeat a name.
    bits = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  }
  return replacement_temp_name(target, bits);
}

// A rename is on disk once its folder is; a failure here does not undo the rename, so it is not
// reported.
void sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent part; its folder is the current one.
  if (dir.empty()) dir = ".";
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.is_open()) (void)::fsync(fd.get());
}

// The temporary file, renamed or removed once.
class LinuxReplacement : public FileReplacementBackend {
public:
  // Takes over `fd` and the file named `temp`; both are let go by discard() at the latest.
  LinuxReplacement(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  LinuxReplacement(const LinuxReplacement&) = delete;
  LinuxReplacement& operator=(const LinuxReplacement&) = delete;
  ~LinuxReplacement() override { discard(); }

  Status write(std::string_view bytes) override {
    // The descriptor is gone after finish(), so nothing can be added to content already flushed.
    if (fd_ < 0) return os_error(EBADF);
    return write_all_to(fd_, bytes);
  }

  Status finish() override {
    if (done_) return os_error(EBADF);
    // Already flushed and closed: commit() may follow an explicit finish().
    if (fd_ < 0) return ok_status();
    Status s = ::fsync(fd_) == 0 ? ok_status() : Status(last_os_error());
    // Closed even when fsync failed, and the first error is the one kept.
    if (::close(std::exchange(fd_, -1)) != 0 && s) s = last_os_error();
    if (!s) discard();
    return s;
  }

  Status commit() override {
    if (Status s = finish(); !s) return s;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      // Taken before discard(), whose close and unlink may change errno.
      Error e = last_os_error();
      discard();
      return e;
    }
    // The temporary name no longer exists; without this the destructor would try to unlink it.
    done_ = true;
    sync_folder_of(target_);
    return ok_status();
  }

  Status commit_if_absent() override {
    if (Status s = finish(); !s) return s;
    // link() never replaces: of two writers, the second gets EEXIST.
    int code = ::link(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno;
    // After a successful link the file has two names, and this removes the temporary one; after a
    // failure it removes the only one. Either way the object is finished.
    discard();
    if (code != 0) return os_error(code);
    sync_folder_of(target_);
    return ok_status();
  }

private:
  void discard() {
    // Runs at most once in effect: the descriptor is set to -1 and done_ is set, so the destructor
    // can call it again after a commit.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!done_) ::unlink(temp_.c_str());
    done_ = true;
  }

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool done_ = false;  // renamed or removed
};

}  // namespace

Result<FileReplacement> begin_file_replacement(const std::filesystem::path& target,
                                               FileAccess access) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = temp_name(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode_for(access));
    if (fd < 0) {
      // Only a taken name is worth another try. Attempts 0 to 8 make nine names in all before
      // EEXIST is returned.
      if (errno == EEXIST && attempt < 8) continue;
      return last_os_error();
    }
    // Owns the descriptor and the file from here on, so the early return below cleans up both.
    FileReplacement r(std::make_unique<LinuxReplacement>(target, std::move(temp), fd));
    // The creation mode passed through the umask; the file gets exactly the asked one.
    if (::fchmod(fd, mode_for(access)) != 0) return last_os_error();
    return r;
  }
}

Result<std::vector<ReplacementLeftover>> replacement_leftovers(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = replacement_temp_prefix(target);
  std::vector<ReplacementLeftover> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // No folder means no leftovers; other errors are reported after the loop.
  if (ec == std::errc::no_such_file_or_directory) return found;
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For a target a.txt the prefix a.txt.tmp. has 10 characters, so only names of 26 pass; a
    // longer or shorter tail is someone else's file.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link with a fitting name is skipped, as is an entry
    // that has just vanished.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    found.push_back({it->path(), std::chrono::system_clock::time_point(
                                     std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))});
  }
  if (ec) return os_error(ec.value());
  return found;
}

// Replaces an existing file at `to`, and flushes only the folder that receives the name.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  sync_folder_of(to);
  return ok_status();
}

}  // namespace mirvel::platform
