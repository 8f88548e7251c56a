/*
 * Replaces files by writing a temporary file beside the target and then letting move_file rename
 * it into place. begin_file_replacement creates the file with its access rights already set and
 * passes the handle to a WindowsReplacement. Its writes go through that handle until finish()
 * flushes and closes it, and the commits do the rename. done_ records that the temporary name has
 * been renamed or given up, so that cleanup does not touch it twice.
 */
#include "platform/backend/file_replacement.h"

#include <windows.h>

#include <atomic>
#include <random>
#include <utility>

#include "platform/file_security_windows.h"
#include "platform/file_moves_windows.h"
#include "platform/handle_windows.h"
#include "platform/os_error.h"
#include "platform/replacement_names.h"
#include "platform/wall_time_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

// Random where the system has entropy at hand, else still distinct between writers.
std::filesystem::path temp_name(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  // random_device reports a missing source by throwing, so the fallback sits in the handler.
  try {
    std::random_device random;
    bits = (static_cast<uint64_t>(random()) << 32) ^ random();
  } catch (...) {
    // The process id separates processes, while the counter separates calls within one, even in
    // the same clock tick.
    bits = (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64() ^ counter.fetch_add(1);
  }
  return replacement_temp_name(target, bits);
}

// The temporary file, renamed or removed once.
class WindowsReplacement : public FileReplacementBackend {
public:
  // Takes over the open handle and the file named `temp`; dropping the object uncommitted deletes
  // that file.
  WindowsReplacement(std::filesystem::path target, std::filesystem::path temp, OwnedHandle h)
      : target_(std::move(target)), temp_(std::move(temp)), h_(std::move(h)) {}
  WindowsReplacement(const WindowsReplacement&) = delete;
  WindowsReplacement& operator=(const WindowsReplacement&) = delete;
  ~WindowsReplacement() override { discard(); }

  Status write(std::string_view bytes) override {
    // Closed by finish() or discard(), after which no more content is accepted.
    if (!h_.is_open()) return os_error(static_cast<int>(ERROR_INVALID_HANDLE));
    return write_all_to(h_.get(), bytes);
  }

  Status finish() override {
    if (done_) return os_error(static_cast<int>(ERROR_INVALID_HANDLE));
    // A second finish() succeeds without work, which lets a commit follow an explicit one.
    if (!h_.is_open()) return ok_status();
    Status s = ::FlushFileBuffers(h_.get()) ? ok_status() : Status(last_os_error());
    // release() gives up the handle first, so h_ does not close it again. It is closed after a
    // failed flush too, and the first error is kept.
    if (!::CloseHandle(h_.release()) && s) s = last_os_error();
    if (!s) discard();
    return s;
  }

  Status commit() override { return move_to_target(true); }
  Status commit_if_absent() override { return move_to_target(false); }

private:
  // Without replacing, a rename never takes an existing name: of two writers, the second gets
  // ERROR_ALREADY_EXISTS.
  Status move_to_target(bool replace) {
    // The handle must be closed before the move: it shares the file for reading only, so move_file
    // could not open it for deletion.
    if (Status s = finish(); !s) return s;
    if (Status s = move_file(temp_, target_, replace); !s) {
      // `s` already holds the move's error, so the cleanup cannot change what is reported.
      discard();
      return s;
    }
    done_ = true;
    return ok_status();
  }

  void discard() {
    // Closed before the delete, since the handle does not share deletion and DeleteFileW would be
    // refused while it is open.
    h_.reset();
    if (!done_) ::DeleteFileW(temp_.c_str());
    // Set even if the delete failed: it is tried once, and a file that remains can be found by
    // replacement_leftovers.
    done_ = true;
  }

  std::filesystem::path target_;
  std::filesystem::path temp_;
  OwnedHandle h_;
  bool done_ = false;  // renamed or removed
};

}  // namespace

// executable and readable_by_all get the same reach here; only owner_only is set apart. The
// descriptor is made once, before the loop, and serves each attempt.
Result<FileReplacement> begin_file_replacement(const std::filesystem::path& target, FileAccess access) {
  // The file gets exactly the asked reach, whatever its folder would hand down.
  auto sd = protected_descriptor(access == FileAccess::owner_only ? Reach::owner_only : Reach::others_read, false);
  if (!sd) return std::move(sd).error();
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = temp_name(target);
    SECURITY_ATTRIBUTES sa = sd->attributes();
    // CREATE_NEW never opens what is there, a link included.
    OwnedHandle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.is_open()) {
      DWORD code = ::GetLastError();
      // Only a name already taken is tried again, with new bits; the ninth such clash is returned
      // as the error.
      if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) && attempt < 8) continue;
      return os_error(static_cast<int>(code));
    }
    return FileReplacement(std::make_unique<WindowsReplacement>(target, std::move(temp), std::move(h)));
  }
}

Result<std::vector<ReplacementLeftover>> replacement_leftovers(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent, which stands for the current folder.
  if (dir.empty()) dir = ".";
  const std::wstring prefix = wide_text(replacement_temp_prefix(target));
  std::vector<ReplacementLeftover> found;
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW((dir / (prefix + L"*")).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // No match and no folder both mean that there are no leftovers.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return found;
    return os_error(static_cast<int>(code));
  }
  do {
    // The pattern matches regardless of case; the names are compared exactly here.
    const std::wstring name = data.cFileName;
    // For a target a.txt the prefix has 10 characters, so a name must have 26, the last 16 being
    // lowercase hex digits.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) continue;
    if (name.find_first_not_of(L"0123456789abcdef", prefix.size()) != std::wstring::npos) continue;
    // A replacement makes plain files only, so a folder or link with a fitting name is not one of
    // its own.
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    found.push_back({dir / name, wall_time_of(data.ftLastWriteTime)});
  } while (::FindNextFileW(find, &data));
  // Saved before FindClose, which may overwrite it; the check below tells a finished listing from
  // a broken one.
  DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return os_error(static_cast<int>(code));
  return found;
}

// Replaces an existing file at `to`; move_file does the waiting when that file is held open.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_file(from, to, true);
}

}  // namespace mirvel::platform
