/*
 * Builds the Linux paths from four environment values copied at construction. Machine-wide paths
 * go through relocated(), which puts them under MIRVEL_ROOT when it is set; the temporary folder,
 * the per-user folder and the executable's path ignore it.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>

#include "platform/backend_linux.h"
#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

std::filesystem::path relocated(const std::string& root, std::string_view absolute) {
  if (root.empty()) return std::filesystem::path(absolute);
  // Joining an absolute path with "/" would discard the root, so leading slashes go first. With
  // root /tmp/t, "/run/mirvel" becomes /tmp/t/run/mirvel.
  std::string_view rel = absolute;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return std::filesystem::path(root) / rel;
}

class LinuxPaths : public Paths {
public:
  explicit LinuxPaths(const ProcessEnvironment& env)
      : root_(env.value("MIRVEL_ROOT")), xdg_config_home_(env.value("XDG_CONFIG_HOME")),
        home_(env.value("HOME")), tmpdir_(env.value("TMPDIR")) {}

  std::filesystem::path machine_path(std::string_view absolute) const override {
    return relocated(root_, absolute);
  }
  std::filesystem::path machine_data_dir() const override { return machine_path("/var/lib/mirvel"); }
  std::filesystem::path run_dir() const override { return machine_path("/run/mirvel"); }

  std::filesystem::path temp_dir() const override {
    if (!tmpdir_.empty()) return std::filesystem::path(tmpdir_);
    return "/tmp";
  }

  Result<std::filesystem::path> user_data_dir() const override {
    if (!xdg_config_home_.empty() && xdg_config_home_.front() == '/') {
      return std::filesystem::path(xdg_config_home_) / "Mirvel";
    }
    if (home_.empty()) return Error("нет переменной APPDATA");
    return std::filesystem::path(home_) / ".config" / "Mirvel";
  }

  // Built on run_dir(), so the socket moves with MIRVEL_ROOT too.
  std::filesystem::path service_pipe_path() const override { return run_dir() / "MirvelService"; }

  Result<std::filesystem::path> current_exe() const override {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return last_os_error().context("не удалось узнать путь программы");
    // readlink cuts a long path silently and adds no terminator. A completely filled buffer may
    // therefore hold a cut path and counts as too long; the longest path accepted is 4095 bytes.
    if (static_cast<size_t>(n) >= buf.size()) {
      return os_error(ENAMETOOLONG).context("не удалось узнать путь программы");
    }
    buf.resize(static_cast<size_t>(n));
    return std::filesystem::path(buf);
  }

private:
  // These stay unchanged after construction, so the const methods can read them from several
  // threads without a lock.
  const std::string root_;
  const std::string xdg_config_home_;
  const std::string home_;
  const std::string tmpdir_;
};

}  // namespace

std::string_view exe_suffix() { return ""; }

std::unique_ptr<Paths> linux_backend::make_paths(const ProcessEnvironment& env) {
  return std::make_unique<LinuxPaths>(env);
}

}  // namespace mirvel::platform
