#include "platform/backend/private_temp.h"

#include <windows.h>

#include <random>

#include "platform/backend/file_replacement.h"
#include "platform/file_security_windows.h"
#include "platform/handle_windows.h"
#include "platform/os_error.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

std::filesystem::path user_temp_dir(const Paths& paths) {
  return paths.temp_dir() / (L"mirvel-" + current_user_sid());
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Six characters nobody can foresee.
std::wstring random_tag() {
  static const wchar_t* letters = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::wstring tag;
  for (int i = 0; i < 6; ++i) tag += letters[random() % 62];
  return tag;
}

// Whether `dir` is a real folder of this user, made private through the opened folder itself,
// so a link or a folder swapped in meanwhile is never the one changed.
bool claim_own_dir(const std::filesystem::path& dir) {
  OwnedHandle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.is_open()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return false;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  return check_owned_by_me(h.get()) && narrow(h.get(), Reach::owner_only, true);
}

// A private folder of this user's own under `temp`: one made by an earlier fall-back, or a new
// one with a name nobody could have foreseen.
Result<std::filesystem::path> fallback_temp_dir(const std::filesystem::path& temp, const std::wstring& stem) {
  const std::wstring prefix = stem + L"-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::wstring name = it->path().filename().native();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && claim_own_dir(it->path())) return it->path();
  }
  auto sd = protected_descriptor(Reach::owner_only, true);
  if (!sd) return std::move(sd).error();
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path dir = temp / (prefix + random_tag());
    SECURITY_ATTRIBUTES sa = sd->attributes();
    if (::CreateDirectoryW(dir.c_str(), &sa)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) return last_os_error();
  }
}

}  // namespace

Result<std::filesystem::path> ensure_user_temp_dir(const Paths& paths) {
  const std::filesystem::path dir = user_temp_dir(paths);
  auto sd = protected_descriptor(Reach::owner_only, true);
  if (!sd) return std::move(sd).error();
  SECURITY_ATTRIBUTES sa = sd->attributes();
  if (!::CreateDirectoryW(dir.c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) return last_os_error();
  if (claim_own_dir(dir)) return dir;
  // Another user's folder, a link or a file in its place: never written into, and no reason for
  // the person's downloads to stop.
  return fallback_temp_dir(paths.temp_dir(), dir.filename().native());
}

namespace {

class WindowsPartialFile : public PartialFileBackend {
public:
  WindowsPartialFile(std::filesystem::path path, OwnedHandle h) : path_(std::move(path)), h_(std::move(h)) {}
  WindowsPartialFile(const WindowsPartialFile&) = delete;
  WindowsPartialFile& operator=(const WindowsPartialFile&) = delete;
  ~WindowsPartialFile() override { discard(); }

  const std::filesystem::path& path() const override { return path_; }

  Status write(std::string_view data) override {
    if (!h_.is_open()) return os_error(static_cast<int>(ERROR_INVALID_HANDLE));
    return write_all_to(h_.get(), data);
  }

  Status close() override {
    if (!h_.is_open()) return ok_status();
    if (!::CloseHandle(h_.release())) return last_os_error();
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
    h_.reset();
    if (!committed_) ::DeleteFileW(path_.c_str());
    committed_ = true;
  }

  std::filesystem::path path_;
  OwnedHandle h_;
  bool committed_ = false;
};

}  // namespace

Result<PartialFile> create_partial_file(const std::filesystem::path& dir) {
  auto sd = protected_descriptor(Reach::owner_only, false);
  if (!sd) return std::move(sd).error();
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = dir / (L".download-" + random_tag());
    SECURITY_ATTRIBUTES sa = sd->attributes();
    // CREATE_NEW never opens what is there, a link planted at the name included.
    OwnedHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (h.is_open()) return PartialFile(std::make_unique<WindowsPartialFile>(std::move(path), std::move(h)));
    DWORD code = ::GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt == 100) {
      return os_error(static_cast<int>(code));
    }
  }
}

}  // namespace mirvel::platform
