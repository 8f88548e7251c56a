#pragma once
// A user session that fails by a FaultPlan, in front of another one. Facility "user_session",
// no subject. Operations: active_console_session (a failure answers that nobody is there),
// query_user_token and create_process_as_user (a failure answers the fault's message, or the
// system error numbered by its status, EACCES when it has none, and starts nothing). The
// environment block cannot fail. Thread-safe.

#include <cerrno>
#include <optional>

#include "platform/testing/fault_gate.h"
#include "platform/user_session.h"

namespace mirvel::platform::testing {

inline constexpr char kUserSessionFacility[] = "user_session";

class FaultyUserSession : public UserSession {
public:
  FaultyUserSession(UserSession& target, FaultPlan& plan)
      : target_(target), gate_(plan, kUserSessionFacility, &refused) {}

  std::optional<std::string> active_console_session() override {
    return gate_.pass_or("active_console_session", {}, answering(std::optional<std::string>{}),
                         [&] { return target_.active_console_session(); });
  }
  Result<UserToken> query_user_token(const std::string& session) override {
    return gate_("query_user_token", {}, [&] { return target_.query_user_token(session); });
  }
  std::vector<std::string> create_environment_block(const UserToken& token) override {
    return target_.create_environment_block(token);
  }
  Status create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                const std::filesystem::path& working_dir,
                                const std::optional<std::vector<std::string>>& environment) override {
    return gate_("create_process_as_user", {},
                 [&] { return target_.create_process_as_user(token, program, working_dir, environment); });
  }

private:
  static Error refused(const Fault& f) { return system_fault_or(f, EACCES); }

  UserSession& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing
