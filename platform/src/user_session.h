#pragma once
// The person signed in at the machine, and starting a program as them in their session
// (Windows: WTSGetActiveConsoleSessionId, WTSQueryUserToken, DuplicateTokenEx,
// CreateEnvironmentBlock, CreateProcessAsUserW).
//
// Here the active session is the one logind names as active on seat0 (its record files under
// /run/systemd, relocated by MIRVEL_ROOT, so tests write their own). Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace mirvel::platform {

// Who a program started in a session runs as.
struct UserToken {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string user;
  std::string home;
  std::string shell;
  std::string display;  // the session's X display, when it has one
};

// The id of the session active on the console, or nothing when nobody is there.
std::optional<std::string> active_console_session();

// The signed-in user of `session`. Fails when the session or its user cannot be found.
Result<UserToken> query_user_token(const std::string& session);

// That user's own environment (HOME, USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR, the session
// bus, DISPLAY), without this process's; MIRVEL_ROOT is carried over so a relocated system stays
// one system.
std::vector<std::string> create_environment_block(const UserToken& token);

// Starts `program` (no arguments) as the token's user, in `working_dir`, with `environment`
// (this process's when absent), standard streams on /dev/null, not waited for. The ids are
// switched before the exec and the program is never started with ours when that fails; no
// switch is made when the user is this process's own.
Status create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                              const std::filesystem::path& working_dir,
                              const std::optional<std::vector<std::string>>& environment);

}  // namespace mirvel::platform
