#pragma once
// The person signed in at the machine, and starting a program as them in their session
// (Windows: WTSGetActiveConsoleSessionId, WTSQueryUserToken, DuplicateTokenEx,
// CreateEnvironmentBlock, CreateProcessAsUserW).
//
// Here the active session is the one logind names as active on seat0 (its record files under
// /run/systemd, relocated as every machine-wide path of the Env is, so tests write their own).
// Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace mirvel::platform {

// Who a program started in a session runs as: a handle the user session that gave it resolves,
// as a Windows token is. Copies name the same user.
struct UserToken {
  uint64_t id = 0;   // 0: no user
  std::string user;  // the user's name
};

class UserSession {
public:
  virtual ~UserSession() = default;

  // The id of the session active on the console, or nothing when nobody is there.
  virtual std::optional<std::string> active_console_session() = 0;

  // The signed-in user of `session`. Fails when the session or its user cannot be found.
  virtual Result<UserToken> query_user_token(const std::string& session) = 0;

  // That user's own environment (HOME, USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR, the session
  // bus, DISPLAY), without this process's; MIRVEL_ROOT is carried over so a relocated system
  // stays one system. Empty for a token this session did not give.
  virtual std::vector<std::string> create_environment_block(const UserToken& token) = 0;

  // Starts `program` (no arguments) as the token's user, in `working_dir`, with `environment`
  // (this process's when absent), standard streams on /dev/null, not waited for. The ids are
  // switched before the exec and the program is never started with ours when that fails; no
  // switch is made when the user is this process's own. Fails for a token this session did not
  // give, starting nothing.
  virtual Status create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                        const std::filesystem::path& working_dir,
                                        const std::optional<std::vector<std::string>>& environment) = 0;
};

}  // namespace mirvel::platform
