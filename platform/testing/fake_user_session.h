#pragma once
// A user session for tests: nobody is signed in until the test signs someone in, and nothing is
// started; it records what would have been started, as whom. Tokens are its own: one given by
// another session, or made up, starts nothing. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_session.h"

namespace mirvel::platform::testing {

class FakeUserSession : public UserSession {
public:
  struct Started {
    std::string user;
    std::filesystem::path program;
    std::filesystem::path working_dir;
    std::optional<std::vector<std::string>> environment;
  };

  std::optional<std::string> active_console_session() override;
  // Fails with ENOENT's error for a session nobody is signed in to.
  Result<UserToken> query_user_token(const std::string& session) override;
  // HOME=/home/{user}, USER and LOGNAME={user}; empty for a token not its own.
  std::vector<std::string> create_environment_block(const UserToken& token) override;
  // Records the start; fails with EINVAL's error for a token not its own.
  Status create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                const std::filesystem::path& working_dir,
                                const std::optional<std::vector<std::string>>& environment) override;

  // Signs `user` in to `session` and makes that session the one on the console.
  void sign_in(const std::string& session, const std::string& user);
  // Nobody on the console any more; the sessions stay.
  void leave_console();

  std::vector<Started> started() const;

private:
  std::optional<std::string> user_of(const UserToken& token) const;  // under mu_

  mutable std::mutex mu_;
  std::optional<std::string> console_;
  std::map<std::string, std::string> sessions_;  // session -> user
  std::map<uint64_t, std::string> tokens_;       // id -> user
  uint64_t last_id_ = 0;
  std::vector<Started> started_;
};

}  // namespace mirvel::platform::testing
