// A signed-in page that keeps calling the program for a while, end to end: the real program with
// the real page under Xvfb, the API stand-in over HTTPS and the real service with the test doubles
// of the cores. Every answer the test reads back is a value the engine hands over from a script
// context of its own, which it releases from the main loop once it has been idle a while; on the
// sanitizer build that clean-up is where the program used to die, so the run must end with
// status 0 and a quiet standard error.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness/program_session.h"
#include "harness/whole_system.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PageCallsSoak : public WholeSystem {
protected:
  PageCallsSoak() : WholeSystem(loopback_server_profiles()) {}
};

// One round of the page's own calls through its bridge, as the page makes them; each answer comes
// back to the test as a value of the page.
constexpr const char* kRound = R"js(
  const call = (name, args = {}) => window.mirvelShell.invoke(name, args).then(
      (value) => ({ name, ok: true, value }), (refusal) => ({ name, ok: false, refusal: String(refusal) }));
  const answers = await Promise.all([
    call('vpn_status'),
    call('app_version'),
    call('device_id'),
    call('device_token'),
    call('autostart_enabled'),
    call('list_processes'),
    call('ping_nodes', { targets: [['127.0.0.1', 4432], ['127.0.0.1', 9]] }),
    call('log_line', { line: 'soak ' + Date.now() }),
  ]);
  return answers;
)js";

TEST_F(PageCallsSoak, ASignedInPageCallsTheProgramForAWhileAndQuitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_EQ(wait_for_status_text("Не подключено", 60s).rfind("Не подключено", 0), 0u) << status_text();
  ASSERT_TRUE(sign_in_with_email_code(*program_, kEmail, kCode)) << program_->standard_error();

  const auto until = std::chrono::steady_clock::now() + 30s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    json answers = program_->eval(kRound);
    ASSERT_EQ(answers.value("ok", false), true) << answers.dump() << "\n" << program_->standard_error();
    ASSERT_TRUE(answers["value"].is_array()) << answers.dump();
    for (const json& a : answers["value"]) {
      EXPECT_EQ(a.value("ok", false), true) << a.dump();
    }
    // The page's own work between the rounds: every tab in turn, and now and then the tunnel.
    program_->eval("const tabs = [...document.querySelectorAll('.rail__item[data-tab]')]; "
                   "if (tabs.length) tabs[" + std::to_string(rounds) + " % tabs.length].click(); return tabs.length;");
    if (rounds % 10 == 5) {
      program_->eval("document.querySelector('.rail__item[data-tab=home]')?.click(); "
                     "document.querySelector('#power')?.click(); return null;");
    }
    // The engine lets go of the script context it hands answers over in once it has been idle
    // for about a second; that release is what the pauses are for.
    if (rounds % 2 == 1) std::this_thread::sleep_for(1500ms);
    ++rounds;
  }
  EXPECT_GT(rounds, 10);
  EXPECT_EQ(page("document.querySelector('#top')?.textContent.includes('30 дней')"), true);

  quit();
  const std::string err = program_->standard_error();
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

}  // namespace
}  // namespace mirvel::testing
