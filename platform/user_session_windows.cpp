/*
 * Hands out the signed-in user of a console session as a token and starts programs with it. A
 * session number is turned into a primary Windows token, which stays in a map under a new id; the
 * caller gets that id and the user's name. Building the environment and starting a program both
 * look the id up first, then work on the shared handle after the mutex is released. MIRVEL_ROOT is
 * read once, when the object is made, and when set goes into the environments built here.
 */
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <charconv>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>

#include "platform/backend_windows.h"
#include "platform/os_error.h"
#include "platform/processes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

// The user a token names, "DOMAIN\name" as the system reports it; "" when it cannot be read.
std::string user_of(HANDLE token) {
  // The first call has no buffer and only reports the size needed; a size still at zero means the
  // query failed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return {};
  // Only the account name is returned: for EXAMPLE\ann the result is "ann".
  return utf8_text(name);
}

// Whether `token` names the user this process runs as, who needs no switch.
bool is_our_user(HANDLE token) {
  // The SID returned points into buf, so each token gets its own buffer and both stay alive until
  // the comparison.
  auto sid_of = [](HANDLE t, std::vector<unsigned char>& buf) -> PSID {
    DWORD size = 0;
    ::GetTokenInformation(t, TokenUser, nullptr, 0, &size);
    buf.resize(size);
    if (size == 0 || !::GetTokenInformation(t, TokenUser, buf.data(), size, &size)) return nullptr;
    return reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  };
  HANDLE ours = nullptr;
  // When either user cannot be read the answer is false, and create_process_as_user then starts
  // the program with the token.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &ours)) return false;
  OwnedHandle ours_owned(ours);
  std::vector<unsigned char> a, b;
  PSID theirs_sid = sid_of(token, a), our_sid = sid_of(ours, b);
  return theirs_sid && our_sid && ::EqualSid(theirs_sid, our_sid);
}

class WindowsUserSession final : public UserSession {
public:
  explicit WindowsUserSession(const ProcessEnvironment& environment) : mirvel_root_(environment.value("MIRVEL_ROOT")) {}

  std::optional<std::string> active_console_session() override {
    DWORD id = ::WTSGetActiveConsoleSessionId();
    // 0xFFFFFFFF is the call's answer when no session is attached to the console.
    if (id == 0xFFFFFFFF) return std::nullopt;
    return std::to_string(id);
  }

  Result<UserToken> query_user_token(const std::string& session) override {
    DWORD id = 0;
    auto [end, ec] = std::from_chars(session.data(), session.data() + session.size(), id);
    // The whole text must be one decimal number that fits a DWORD: "2" passes, "2x" stops early
    // and "4294967296" is out of range.
    if (session.empty() || ec != std::errc() || end != session.data() + session.size()) {
      return os_error(ERROR_INVALID_PARAMETER);
    }
    HANDLE impersonation = nullptr;
    if (!::WTSQueryUserToken(id, &impersonation)) return last_os_error();
    OwnedHandle given(impersonation);
    HANDLE primary = nullptr;
    // CreateProcessAsUserW needs a primary token, so one is made here; the queried handle is only
    // the source and is owned by given.
    if (!::DuplicateTokenEx(given.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &primary)) {
      return last_os_error();
    }
    auto held = std::make_shared<OwnedHandle>(primary);
    std::lock_guard<std::mutex> lock(mu_);
    UserToken token{++last_id_, user_of(primary)};
    tokens_.emplace(token.id, std::move(held));
    return token;
  }

  std::vector<std::string> create_environment_block(const UserToken& token) override {
    auto held = resolve(token);
    if (!held) return {};
    void* block = nullptr;
    if (!::CreateEnvironmentBlock(&block, held->get(), FALSE)) return {};
    std::vector<std::string> env;
    // "NAME=value" entries, each ending with a NUL, the block with an empty one; names that
    // begin with '=' are the shell's per-drive folders.
    bool has_root = false;
    // Each step skips the text and its NUL: from "A=1" it moves 4 characters on, and an entry that
    // starts with a NUL ends the walk.
    for (const wchar_t* e = static_cast<const wchar_t*>(block); *e; e += std::wcslen(e) + 1) {
      if (*e == L'=') continue;
      std::string entry = utf8_text(e);
      // The prefix is 12 characters long and compared without regard to case, as Windows treats
      // variable names. The user's own value is replaced, so the started program gets the same
      // root as this process.
      if (!mirvel_root_.empty() && entry.size() > 12 && _wcsnicmp(e, L"MIRVEL_ROOT=", 12) == 0) {
        entry = "MIRVEL_ROOT=" + mirvel_root_;
        has_root = true;
      }
      env.push_back(std::move(entry));
    }
    ::DestroyEnvironmentBlock(block);
    if (!mirvel_root_.empty() && !has_root) env.push_back("MIRVEL_ROOT=" + mirvel_root_);
    return env;
  }

  Status create_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                const std::filesystem::path& working_dir,
                                const std::optional<std::vector<std::string>>& environment) override {
    auto held = resolve(token);
    if (!held) return os_error(ERROR_INVALID_HANDLE);
    auto command_line = command_line_of(program, {});
    if (!command_line) return std::move(command_line).error();
    StartPlan plan;
    plan.program = program;
    plan.command_line = std::move(*command_line);
    plan.working_dir = working_dir;
    if (environment) {
      auto block = environment_block_of(*environment);
      if (!block) return std::move(block).error();
      plan.environment = std::move(*block);
    }
    // The plan takes bare handles, so in, out and held must stay in scope until start_outside_job
    // returns.
    auto in = open_null_device(true);
    if (!in) return std::move(in).error();
    auto out = open_null_device(false);
    if (!out) return std::move(out).error();
    plan.std_in = in->get();
    plan.std_out = out->get();
    plan.std_err = out->get();
    plan.flags = CREATE_NEW_PROCESS_GROUP;
    if (!is_our_user(held->get())) plan.token = held->get();
    auto started = start_outside_job(std::move(plan));
    if (!started) return std::move(started).error();
    return ok_status();
  }

private:
  std::shared_ptr<OwnedHandle> resolve(const UserToken& token) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(token.id);
    return it == tokens_.end() ? nullptr : it->second;
  }

  const std::string mirvel_root_;
  std::mutex mu_;
  uint64_t last_id_ = 0;
  // The primary tokens given, held as long as the session object lives.
  std::map<uint64_t, std::shared_ptr<OwnedHandle>> tokens_;
};

}  // namespace

std::unique_ptr<UserSession> windows_backend::make_user_session(const ProcessEnvironment& environment) {
  return std::make_unique<WindowsUserSession>(environment);
}

}  // namespace mirvel::platform
