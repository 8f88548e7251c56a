/*
 * Implements the append-only log file on a POSIX descriptor, which the backend object owns and the
 * file's writes and length queries go through.
 */
#include "platform/backend/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/fd_linux.h"

namespace mirvel::platform {

namespace {

class LinuxAppendFile : public AppendFileBackend {
public:
  explicit LinuxAppendFile(OwnedFd fd) : fd_(std::move(fd)) {}

  Result<uint64_t> length() const override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return last_os_error();
    return static_cast<uint64_t>(st.st_size);
  }

  Status write(std::string_view bytes) override { return write_all_to(fd_.get(), bytes); }

private:
  OwnedFd fd_;
};

}  // namespace

Result<AppendFile> create_append_file(const std::filesystem::path& path) {
  // O_TRUNC empties an existing file, O_CLOEXEC keeps the descriptor out of executed programs, and
  // the process's umask can narrow 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return last_os_error();
  return AppendFile(std::make_unique<LinuxAppendFile>(OwnedFd(fd)));
}

}  // namespace mirvel::platform
