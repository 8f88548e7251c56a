/*
 * Builds the Windows paths from environment values and system folders looked up once, at
 * construction. Environment text is UTF-8 and is widened on its way into a path. MIRVEL_ROOT moves
 * the machine-wide folders; the pipe has to stay in the pipe namespace, so its name gets a tag
 * computed from the root instead. The per-user and temporary folders ignore the root.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdint>

#include "platform/backend_windows.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

std::filesystem::path path_of(const std::string& utf8) { return std::filesystem::path(wide_text(utf8)); }

// The machine's data folder (C:\ProgramData as Windows installs it).
std::filesystem::path program_data() {
  // The shell allocates this string, and it must be freed with CoTaskMemFree even after a failure;
  // null is accepted there. On failure the fixed path in `out` stands.
  wchar_t* folder = nullptr;
  std::filesystem::path out = L"C:\\ProgramData";
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder))) out = folder;
  ::CoTaskMemFree(folder);
  return out;
}

std::filesystem::path windows_folder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  // Zero means failure, and a value above MAX_PATH is the size a larger buffer would need; in both
  // cases buf holds no usable path.
  return n == 0 || n > MAX_PATH ? std::filesystem::path(L"C:\\Windows") : std::filesystem::path(buf);
}

// A short stable tag of a relocated root, so that services of different roots under one system
// never share a pipe name (FNV-1a).
std::string root_tag(const std::string& root) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // unsigned char keeps bytes above 0x7F from being sign-extended into the upper bits of the hash.
  // The multiplication wraps modulo 2^64, as the hash intends.
  for (unsigned char c : root) h = (h ^ c) * 0x100000001b3ULL;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Takes four bits at a time from the top, with shifts 60, 56 and so on down to 0, so leading
  // zeros are kept and the tag has 16 digits.
  for (int i = 0; i < 16; ++i) out += kHex[(h >> (60 - 4 * i)) & 0xF];
  return out;
}

class WindowsPaths : public Paths {
public:
  explicit WindowsPaths(const ProcessEnvironment& env)
      : root_(env.value("MIRVEL_ROOT")), app_data_(env.value("APPDATA")), program_data_(program_data()) {
    // The order GetTempPathW follows, over the variables the program read at its entry.
    for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
      // An empty variable counts as unset, and the first one with a value wins without a check
      // that the folder exists.
      if (std::string v = env.value(name); !v.empty()) {
        temp_ = path_of(v);
        break;
      }
    }
    if (temp_.empty()) temp_ = windows_folder();
  }

  std::filesystem::path machine_path(std::string_view absolute) const override {
    std::filesystem::path p = path_of(std::string(absolute));
    if (root_.empty()) return p;
    // relative_path() drops the drive and the leading separator, without which the join would
    // discard the root. With root D:\t, C:\ProgramData\Mirvel becomes D:\t\ProgramData\Mirvel.
    return path_of(root_) / p.relative_path();
  }
  std::filesystem::path machine_data_dir() const override { return machine_path(utf8_of(program_data_ / L"Mirvel")); }
  // Windows has no run-time folder of its own: the service's pipe lives in the pipe namespace.
  std::filesystem::path run_dir() const override { return machine_data_dir(); }
  std::filesystem::path temp_dir() const override { return temp_; }

  Result<std::filesystem::path> user_data_dir() const override {
    if (app_data_.empty()) return Error("нет переменной APPDATA");
    return path_of(app_data_) / L"Mirvel";
  }

  std::filesystem::path service_pipe_path() const override {
    std::wstring name = L"\\\\.\\pipe\\MirvelService";
    // The tag covers the root's exact text, so service and client must be given the same spelling:
    // D:\t and d:\t lead to different pipes.
    if (!root_.empty()) name += wide_text("-" + root_tag(root_));
    return std::filesystem::path(name);
  }

  Result<std::filesystem::path> current_exe() const override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return last_os_error().context("не удалось узнать путь программы");
      // A path that does not fit is cut and the buffer size returned, so only a smaller n proves
      // the path whole.
      if (n < buf.size()) {
        buf.resize(n);
        return std::filesystem::path(buf);
      }
      // The size doubles from 260 through 520 and 1040 up to 33280, the first to reach this limit;
      // a path that fills even that is an error.
      if (buf.size() >= 32768) {
        return os_error(ERROR_FILENAME_EXCED_RANGE).context("не удалось узнать путь программы");
      }
      buf.resize(buf.size() * 2);
    }
  }

private:
  static std::string utf8_of(const std::filesystem::path& p) { return utf8_text(p.native()); }

  const std::string root_;
  const std::string app_data_;
  const std::filesystem::path program_data_;
  // Not const because the constructor's body chooses it; no method changes it afterwards.
  std::filesystem::path temp_;
};

}  // namespace

std::string_view exe_suffix() { return ".exe"; }

std::unique_ptr<Paths> windows_backend::make_paths(const ProcessEnvironment& env) {
  return std::make_unique<WindowsPaths>(env);
}

}  // namespace mirvel::platform
