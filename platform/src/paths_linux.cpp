/*
 * Works out the folders from environment variables read anew at each call, an empty variable
 * counting as an unset one. Machine-wide folders go through machine_path(), so one root moves them
 * together; per-user ones build on user_data_dir() and pass its error on.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string_view exe_suffix() { return ""; }

std::string exe_file_name(std::string_view stem) {
  return std::string(stem) + std::string(exe_suffix());
}

std::filesystem::path machine_path(std::string_view absolute) {
  std::string root = env_or_empty("MIRVEL_ROOT");
  if (root.empty()) return std::filesystem::path(absolute);
  // The leading slashes have to go, because path's operator/ drops the left side when the right
  // one is absolute. With the root /tmp/t, "/run/mirvel" becomes /tmp/t/run/mirvel.
  std::string_view rel = absolute;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return std::filesystem::path(root) / rel;
}

std::filesystem::path machine_data_dir() { return machine_path("/var/lib/mirvel"); }

std::filesystem::path run_dir() { return machine_path("/run/mirvel"); }

Result<std::filesystem::path> user_data_dir() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg) / "Mirvel";
  std::string home = env_or_empty("HOME");
  if (home.empty()) return Error("нет переменной APPDATA");
  return std::filesystem::path(home) / ".config" / "Mirvel";
}

Result<std::filesystem::path> user_side_dir(std::string_view name) {
  auto dir = user_data_dir();
  if (!dir) return std::move(dir).error();
  // Swaps the last component: /home/u/.config/Mirvel gives /home/u/.config/ followed by `name`.
  return dir->parent_path() / name;
}

std::filesystem::path temp_dir() {
  std::string tmp = env_or_empty("TMPDIR");
  if (!tmp.empty()) return std::filesystem::path(tmp);
  return "/tmp";
}

std::filesystem::path service_pipe_path() { return run_dir() / "MirvelService"; }

Result<std::filesystem::path> current_exe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return last_os_error().context("не удалось узнать путь программы");
  // readlink cuts a long target short without an error, so a completely filled buffer counts as
  // truncated: 4095 bytes pass, 4096 do not.
  if (static_cast<size_t>(n) >= buf.size()) {
    return os_error(ENAMETOOLONG).context("не удалось узнать путь программы");
  }
  // readlink writes no terminating zero; its count alone says where the path ends.
  buf.resize(static_cast<size_t>(n));
  return std::filesystem::path(buf);
}

Result<std::filesystem::path> install_dir() {
  auto exe = current_exe();
  if (!exe) return std::move(exe).error();
  return exe->parent_path();
}

}  // namespace mirvel::platform
