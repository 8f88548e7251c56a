#pragma once
// A user session that fails by a FaultPlan, in front of another one. Facility "user_session",
// no subject. Operations: active_console_session (a failure answers that nobody is there),
// query_user_token and create_process_as_user (a failure answers the fault's message, or the
// system error numbered by its status, EACCES when it has none, and starts nothing). The
// environment block cannot fail. Thread-safe.

#include <cerrno>
#include <optional>

#include "platform/os_error.h"
#include "platform/testing/fault_plan.h"
#include "platform/user_session.h"

namespace mirvel::platform::testing {

inline constexpr char kUserSessionFacility[] = "user_session";

class FaultyUserSession : public UserSession {
public:
  FaultyUserSession(UserSession& target, FaultPlan& plan) : target_(target), plan_(plan) {}

  std::optional<std::string> active_console_session() override {
    if (plan_.check(kUserSessionFacility, "active_console_session")) return std::nullopt;
    return target_.active_console_session();
  }
  Result<UserToken> query_user_token(const std::string& session) override {
    if (auto e = fails("query_user_token")) return std::move(*e);
    return target_.query_user_token(session);
  }
  std::vector<std::string> create_environment_block(const UserToken& token) override {
    return target_.create_environment_block(token);
  }
  Status create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                const std::filesystem::path& working_dir,
                                const std::optional<std::vector<std::string>>& environment) override {
    if (auto e = fails("create_process_as_user")) return std::move(*e);
    return target_.create_process_as_user(token, program, working_dir, environment);
  }

private:
  std::optional<Error> fails(std::string_view operation) {
    std::optional<Fault> f = plan_.check(kUserSessionFacility, operation);
    if (!f) return std::nullopt;
    if (!f->message.empty()) return Error(f->message);
    return os_error(static_cast<int>(f->status_or(EACCES)));
  }

  UserSession& target_;
  FaultPlan& plan_;
};

}  // namespace mirvel::platform::testing
