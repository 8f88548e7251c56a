/*
 * Keeps two maps, session to user and token id to user, and the session now on the console. The
 * usual path is sign_in(), the console session, a token for it, then an environment and a start
 * with that token. The recorded user comes from the token map, not from the token's own fields.
 */
#include "platform/testing/fake_user_session.h"

#include <cerrno>

#include "platform/os_error.h"

namespace mirvel::platform::testing {

std::optional<std::string> FakeUserSession::active_console_session() {
  std::lock_guard<std::mutex> lock(mu_);
  return console_;
}

Result<UserToken> FakeUserSession::query_user_token(const std::string& session) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return os_error(ENOENT);
  // The counter is raised first, so ids begin at 1 and a token with id 0 is unknown. The user is
  // copied into tokens_: a later sign-in to the same session does not change whom this token
  // stands for.
  UserToken token{++last_id_, it->second};
  tokens_.emplace(token.id, it->second);
  return token;
}

// Takes no lock itself, because its callers hold mu_ and a std::mutex can't be locked twice by one
// thread.
std::optional<std::string> FakeUserSession::user_of(const UserToken& token) const {
  auto it = tokens_.find(token.id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeUserSession::create_environment_block(const UserToken& token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto user = user_of(token);
  if (!user) return {};
  return {"HOME=/home/" + *user, "USER=" + *user, "LOGNAME=" + *user};
}

Status FakeUserSession::create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                               const std::filesystem::path& working_dir,
                                               const std::optional<std::vector<std::string>>& environment) {
  std::lock_guard<std::mutex> lock(mu_);
  auto user = user_of(token);
  if (!user) return os_error(EINVAL);
  // A missing environment is stored as nullopt, distinct from an empty list.
  started_.push_back(Started{*user, program, working_dir, environment});
  return ok_status();
}

void FakeUserSession::sign_in(const std::string& session, const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_[session] = user;
  console_ = session;
}

void FakeUserSession::leave_console() {
  std::lock_guard<std::mutex> lock(mu_);
  // Tokens given out earlier keep working, since neither map is touched.
  console_.reset();
}

std::vector<FakeUserSession::Started> FakeUserSession::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

}  // namespace mirvel::platform::testing
