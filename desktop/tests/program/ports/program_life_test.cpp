// The program's life around the window, end to end: the real program with the real page under
// Xvfb, the API stand-in over HTTPS and the real service with the test doubles of the cores.
// Closing the window explains the tray once and hides it, the tray brings it back and quits with
// status 0 while the tunnel stays with the service, and the next start with "connect at start"
// on connects by itself. A page process that dies is replaced, and the page rebuilds its state
// from the service's status; one that keeps dying ends in a plain message.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "harness/core_doubles.h"
#include "harness/program_session.h"
#include "harness/whole_system.h"
#include "platform/testing/eventually.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
namespace fs = std::filesystem;

class ProgramLife : public WholeSystem {
protected:
  ProgramLife() : WholeSystem(loopback_server_profiles()) {}

  json visible() { return program_->control({{"op", "window"}})["value"]["visible"]; }

  // Closes until the window is hidden; whether it was.
  bool close_until_hidden() {
    return platform::testing::eventually([&] {
      program_->control({{"op", "close"}});
      return program_->visible_becomes(false, 1500ms) == false;
    }, 30s, 0ms);
  }

  int xray_starts() const { return service::testing::xray_starts(service_.records()); }
};

TEST_F(ProgramLife, ClosedToTheTrayQuitAndConnectedAgainAtTheNextStart) {
  start_program();
  ASSERT_TRUE(sign_in_with_email_code(*program_, kEmail, kCode)) << program_->standard_error();
  EXPECT_EQ(wait_for_status_text("Не подключено"), "Не подключено");

  // The person turns "connect at start" on in the settings and connects from the power button.
  click(".rail__item[data-tab=settings]");
  ASSERT_EQ(program_->wait_for("document.querySelector('#autoconnect') !== null", 10s), true);
  click("#autoconnect");
  EXPECT_EQ(program_->wait_for("localStorage.getItem('mirvel.autoconnect') === '1'", 10s), true);
  shoot("e2e-life-autoconnect-on");
  click(".rail__item[data-tab=home]");
  click("#power");
  EXPECT_EQ(wait_for_status_text("Защищено").rfind("Защищено · 0:0", 0), 0u) << status_text() << app_log();
  EXPECT_EQ(service_.state(), "connected");
  ASSERT_EQ(xray_starts(), 1);

  // The first close explains the tray and leaves the window open.
  ASSERT_EQ(program_->close_until("document.querySelector('#tray-ok') !== null"), true) << program_->standard_error();
  EXPECT_EQ(visible(), true);
  EXPECT_EQ(page("document.querySelector('.page__title')?.textContent"), "Mirvel остаётся в трее");
  EXPECT_EQ(page("document.querySelector('.form__note')?.textContent"),
            "Окно закроется, но защита продолжит работать — значок Mirvel будет рядом с часами. "
            "Оттуда же можно выйти совсем.");
  EXPECT_EQ(page("document.querySelector('#tray-ok')?.textContent"), "Понятно, свернуть");
  shoot("e2e-life-tray-notice");

  click("#tray-ok");
  EXPECT_EQ(program_->visible_becomes(false), false);
  // Hidden, the page goes on and the tunnel stays up.
  EXPECT_EQ(service_.state(), "connected");

  program_->control({{"op", "tray-event"}, {"menu", "open"}});
  EXPECT_EQ(program_->visible_becomes(true), true);
  EXPECT_EQ(page("document.querySelector('#tray-ok') === null"), true);
  EXPECT_EQ(status_text().rfind("Защищено · ", 0), 0u) << status_text();
  shoot("e2e-life-tray-open");

  // "quit" ends the program with status 0; the tunnel stays in the service's hands.
  program_->control({{"op", "tray-event"}, {"menu", "quit"}});
  EXPECT_EQ(program_->wait(20s), 0);
  EXPECT_EQ(service_.state(), "connected");

  // While the program is away the tunnel goes (as after a restart of the machine); the next
  // start connects by itself, and its close hides the window without the notice.
  EXPECT_EQ(service_.call({{"cmd", "disconnect"}}).value("state", ""), "disconnected");
  start_program();
  EXPECT_EQ(wait_for_status_text("Защищено", 40s).rfind("Защищено · 0:0", 0), 0u)
      << status_text() << "\n" << program_->standard_error();
  EXPECT_EQ(service_.state(), "connected");
  EXPECT_EQ(xray_starts(), 2);
  shoot("e2e-life-autoconnected");

  EXPECT_TRUE(close_until_hidden());
  EXPECT_EQ(page("document.querySelector('#tray-ok') === null"), true);

  program_->control({{"op", "tray-event"}, {"menu", "quit"}});
  EXPECT_EQ(program_->wait(20s), 0);
}

TEST_F(ProgramLife, ADeadPageProcessIsReplacedAndOneThatKeepsDyingEndsInAPlainMessage) {
  start_program();
  ASSERT_TRUE(sign_in_with_email_code(*program_, kEmail, kCode)) << program_->standard_error();
  click("#power");
  ASSERT_EQ(wait_for_status_text("Защищено").rfind("Защищено · ", 0), 0u) << status_text() << app_log();
  const json connected = service_.call({{"cmd", "status"}});
  ASSERT_EQ(connected.value("state", ""), "connected") << connected.dump();
  ASSERT_EQ(xray_starts(), 1);

  // The page process dies as in a crash of the graphics driver; the page that comes back is a
  // new one and finds the tunnel up from the service's status alone.
  ASSERT_EQ(program_->eval("window.beforeTheCrash = true; return null;")["ok"], true);
  std::set<int> first = program_->page_processes();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(*first.begin(), SIGKILL), 0);
  EXPECT_EQ(program_->wait_for("window.beforeTheCrash === undefined && "
                               "document.querySelector('#stage-rest .status')?.textContent.startsWith('Защищено')",
                               60s),
            true)
      << status_text() << app_log();
  EXPECT_EQ(status_text().rfind("Защищено · ", 0), 0u) << status_text();
  // Still signed in: the new page finds the account from the device's record.
  EXPECT_EQ(program_->wait_for("document.querySelector('#top')?.textContent.includes('30 дней')", 30s), true)
      << page("document.querySelector('#top')?.textContent");
  EXPECT_NE(app_log().find("окно main: процесс страницы завершился (сбой), страница загружается заново"),
            std::string::npos)
      << app_log();
  // Nothing in the service changed: the same tunnel, no new connect.
  EXPECT_EQ(service_.call({{"cmd", "status"}}), connected);
  EXPECT_EQ(xray_starts(), 1);
  EXPECT_EQ(program_->control({{"op", "window"}})["value"]["pageGivenUp"], false);
  shoot("e2e-life-page-process-replaced");

  // Three more within the minute: the fourth is one too many, the shell stops reloading and
  // says so in a message of its own.
  std::set<int> killed = first;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(program_->wait_for("document.querySelector('#power') !== null", 60s), true)
        << "the page did not come back after crash " << i + 1;
    std::set<int> now = program_->page_processes();
    std::erase_if(now, [&](int pid) { return killed.count(pid) > 0; });
    ASSERT_EQ(now.size(), 1u) << "no new page process after crash " << i + 1;
    ASSERT_EQ(::kill(*now.begin(), SIGKILL), 0);
    killed.insert(*now.begin());
  }
  const json given_up = platform::testing::until([&] { return program_->control({{"op", "window"}})["value"]["pageGivenUp"]; },
                                                 [](const json& g) { return g == true; }, 10s, 50ms);
  EXPECT_EQ(given_up, true) << app_log();
  EXPECT_NE(app_log().find("окно main: процесс страницы завершился (сбой) больше 3 раз за минуту, страница больше "
                           "не загружается"),
            std::string::npos)
      << app_log();
  auto reloads = [this] {
    const std::string log = app_log();
    size_t n = 0;
    for (size_t at = log.find("страница загружается заново"); at != std::string::npos;
         at = log.find("страница загружается заново", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(platform::testing::nothing_happens_for(1s, [&] { return reloads() > 3u; })) << app_log();
  EXPECT_EQ(reloads(), 3u) << app_log();
  x_.screenshot("e2e-life-page-given-up");
  EXPECT_EQ(service_.call({{"cmd", "status"}}), connected);

  // The tray still ends the program.
  program_->control({{"op", "tray-event"}, {"menu", "quit"}});
  EXPECT_EQ(program_->wait(20s), 0);
  EXPECT_EQ(service_.state(), "connected");
}

}  // namespace
}  // namespace mirvel::testing
