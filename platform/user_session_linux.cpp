/*
 * Finds who is signed in at seat0 and starts programs as that user. The session id from the seat
 * record leads to the session record, whose UID is looked up in the system's user and group
 * databases and kept as a full description in a map under a new token id. The other two calls take
 * a token back to that map, one to build environment text and the other to fill the options of a
 * detached start, so the user must be queried first. A mutex guards the id counter and the map.
 */
#include "platform/user_session.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/processes_linux.h"
#include "platform/os_error.h"
#include "platform/backend_linux.h"

namespace mirvel::platform {

namespace {

// KEY=VALUE lines of a logind record file.
std::map<std::string, std::string> read_record(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty map, so callers see it as a missing key. A
  // repeated key keeps its last value, and the split is at the first '=': "A=b=c" gives key "A"
  // and value "b=c".
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The id becomes the last part of a path under /run/systemd/sessions, so '/' and '.' must not
// pass: "c2" is accepted, "../x" is refused at its first character.
bool safe_session_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// What a token names, resolved when it was given.
struct ResolvedUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string user;
  std::string home;
  std::string shell;
  std::string display;  // the session's X display, when it has one
};

class LinuxUserSession final : public UserSession {
public:
  LinuxUserSession(const Paths& paths, const ProcessEnvironment& environment)
      : paths_(paths), mirvel_root_(environment.value("MIRVEL_ROOT")) {}

  std::optional<std::string> active_console_session() override {
    auto seat = read_record(paths_.machine_path("/run/systemd/seats/seat0"));
    auto it = seat.find("ACTIVE");
    if (it == seat.end() || !safe_session_id(it->second)) return std::nullopt;
    return it->second;
  }

  Result<UserToken> query_user_token(const std::string& session) override {
    if (!safe_session_id(session)) return os_error(EINVAL);
    auto record = read_record(paths_.machine_path("/run/systemd/sessions/" + session));
    auto uid_it = record.find("UID");
    if (uid_it == record.end()) return os_error(ENOENT);
    char* end = nullptr;
    // strtoul reports overflow only through errno, so it is cleared first. "1000x" leaves end at
    // the 'x' and is refused; an empty value leaves end on its NUL and needs a test of its own.
    errno = 0;
    unsigned long uid = std::strtoul(uid_it->second.c_str(), &end, 10);
    if (errno || !end || *end || uid_it->second.empty()) return os_error(EINVAL);

    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return os_error(rc);
    if (!found) return os_error(ENOENT);

    // The passwd strings point into buf, so they are copied before it goes away.
    ResolvedUser resolved;
    resolved.uid = pw.pw_uid;
    resolved.gid = pw.pw_gid;
    resolved.user = pw.pw_name ? pw.pw_name : "";
    resolved.home = pw.pw_dir ? pw.pw_dir : "/";
    resolved.shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
    if (auto d = record.find("DISPLAY"); d != record.end()) resolved.display = d->second;

    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When 64 places are too few the call returns -1 and sets count to the number needed: with 70
    // groups the list grows to 70 and the second call fills it.
    if (::getgrouplist(resolved.user.c_str(), resolved.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (::getgrouplist(resolved.user.c_str(), resolved.gid, groups.data(), &count) < 0) return os_error(EINVAL);
    }
    groups.resize(static_cast<size_t>(count));
    resolved.groups.assign(groups.begin(), groups.end());

    std::lock_guard<std::mutex> lock(mu_);
    // The token copies the name before resolved is moved into the map. Ids start at 1, so a
    // default token with id 0 never resolves.
    UserToken token{++last_id_, resolved.user};
    users_.emplace(token.id, std::move(resolved));
    return token;
  }

  std::vector<std::string> create_environment_block(const UserToken& token) override {
    auto user = resolve(token);
    if (!user) return {};
    std::string runtime = "/run/user/" + std::to_string(user->uid);
    std::vector<std::string> env = {
        "HOME=" + user->home,
        "USER=" + user->user,
        "LOGNAME=" + user->user,
        "SHELL=" + user->shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + runtime,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
    };
    if (!user->display.empty()) env.push_back("DISPLAY=" + user->display);
    if (!mirvel_root_.empty()) env.push_back("MIRVEL_ROOT=" + mirvel_root_);
    return env;
  }

  Status create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                const std::filesystem::path& working_dir,
                                const std::optional<std::vector<std::string>>& environment) override {
    auto user = resolve(token);
    if (!user) return os_error(EINVAL);
    DetachedOptions options;
    options.environment = environment;
    options.null_stdin = true;
    options.output = DetachedOptions::Output::null_device;
    options.working_dir = working_dir;
    if (user->uid != ::geteuid()) options.run_as = RunAs{user->uid, user->gid, user->groups};
    auto pid = spawn_detached(program, {}, options);
    if (!pid) return std::move(pid).error();
    return ok_status();
  }

private:
  // Returns a copy, so callers can read it without the lock.
  std::optional<ResolvedUser> resolve(const UserToken& token) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = users_.find(token.id);
    if (it == users_.end()) return std::nullopt;
    return it->second;
  }

  // Held by reference, so the Paths must outlive this object.
  const Paths& paths_;
  const std::string mirvel_root_;
  std::mutex mu_;
  uint64_t last_id_ = 0;
  std::map<uint64_t, ResolvedUser> users_;
};

}  // namespace

std::unique_ptr<UserSession> linux_backend::make_user_session(const Paths& paths,
                                                              const ProcessEnvironment& environment) {
  return std::make_unique<LinuxUserSession>(paths, environment);
}

}  // namespace mirvel::platform
