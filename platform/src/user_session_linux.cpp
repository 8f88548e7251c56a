/*
 * Finds the user at the console from logind's record files and starts a program as them.
 * active_console_session reads a session id from the seat record, query_user_token turns that id
 * into a UID and then into account data, and create_process_as_user passes the token's ids to
 * spawn_detached. The caller joins these steps and may hand over the result of
 * create_environment_block as the environment.
 */
#include "platform/user_session.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/processes_linux.h"
#include "platform/os_error.h"
#include "platform/backend_linux.h"

namespace mirvel::platform {

namespace {

// KEY=VALUE lines of a logind record file.
std::map<std::string, std::string> read_record(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty map, which callers treat like a missing key.
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splits at the first '=', so A=b=c stores b=c; a repeated key keeps its last value.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The id becomes part of a file path, so '/' and '.' must not pass: "../x" is refused.
bool safe_session_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> active_console_session() {
  auto seat = read_record(machine_path("/run/systemd/seats/seat0"));
  auto it = seat.find("ACTIVE");
  if (it == seat.end() || !safe_session_id(it->second)) return std::nullopt;
  return it->second;
}

Result<UserToken> query_user_token(const std::string& session) {
  if (!safe_session_id(session)) return os_error(EINVAL);
  auto record = read_record(machine_path("/run/systemd/sessions/" + session));
  auto uid_it = record.find("UID");
  if (uid_it == record.end()) return os_error(ENOENT);
  char* end = nullptr;
  // strtoul reports overflow through errno but never clears it, so an old error would reject a
  // good id.
  errno = 0;
  unsigned long uid = std::strtoul(uid_it->second.c_str(), &end, 10);
  // "1000x" stops at the x and is refused. Empty text needs its own test: it would otherwise parse
  // as 0, which is root.
  if (errno || !end || *end || uid_it->second.empty()) return os_error(EINVAL);

  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return os_error(rc);
  // An unknown uid is no error to getpwuid_r: it returns 0 and leaves found null.
  if (!found) return os_error(ENOENT);

  UserToken token;
  token.uid = pw.pw_uid;
  token.gid = pw.pw_gid;
  token.user = pw.pw_name ? pw.pw_name : "";
  token.home = pw.pw_dir ? pw.pw_dir : "/";
  token.shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
  if (auto d = record.find("DISPLAY"); d != record.end()) token.display = d->second;

  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, the call fails and sets count to the number needed: with 70
  // groups, the second try has room for 70.
  if (::getgrouplist(token.user.c_str(), token.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(token.user.c_str(), token.gid, groups.data(), &count) < 0) return os_error(EINVAL);
  }
  // Cuts the unused entries, whose zeros would otherwise count as group 0.
  groups.resize(static_cast<size_t>(count));
  token.groups.assign(groups.begin(), groups.end());
  return token;
}

std::vector<std::string> create_environment_block(const UserToken& token) {
  std::string runtime = "/run/user/" + std::to_string(token.uid);
  std::vector<std::string> env = {
      "HOME=" + token.home,
      "USER=" + token.user,
      "LOGNAME=" + token.user,
      "SHELL=" + token.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtime,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
  };
  if (!token.display.empty()) env.push_back("DISPLAY=" + token.display);
  if (const char* root = std::getenv("MIRVEL_ROOT"); root && *root) {
    env.push_back(std::string("MIRVEL_ROOT=") + root);
  }
  return env;
}

Status create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                              const std::filesystem::path& working_dir,
                              const std::optional<std::vector<std::string>>& environment) {
  DetachedOptions options;
  options.environment = environment;
  options.null_stdin = true;
  options.output = DetachedOptions::Output::null_device;
  options.working_dir = working_dir;
  // Changing ids takes privileges, so a process already running as this user must not ask for it.
  if (token.uid != ::geteuid()) options.run_as = RunAs{token.uid, token.gid, token.groups};
  auto pid = spawn_detached(program, {}, options);
  if (!pid) return std::move(pid).error();
  return ok_status();
}

}  // namespace mirvel::platform
