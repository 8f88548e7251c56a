// The program's life around the window, end to end: the real program with the real page under
// Xvfb, the API stand-in over HTTPS and the real service with the test doubles of the cores.
// Closing the window explains the tray once and hides it, the tray brings it back and quits with
// status 0 while the tunnel stays with the service, and the next start with "connect at start"
// on connects by itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "harness/core_doubles.h"
#include "harness/program_session.h"
#include "harness/whole_system.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class ProgramLife : public WholeSystem {
protected:
  ProgramLife() : WholeSystem(loopback_server_profiles()) {}

  json visible() { return program_->control({{"op", "window"}})["value"]["visible"]; }

  json wait_visible(bool wanted) {
    json v = visible();
    for (int i = 0; i < 200 && v != wanted; ++i) {
      std::this_thread::sleep_for(50ms);
      v = visible();
    }
    return v;
  }

  // The page hears close requests once its listener is in; a close before that is refused all
  // the same, so ask again until `done` holds.
  json close_until(const std::string& done) {
    json seen;
    for (int i = 0; i < 20 && seen != true; ++i) {
      program_->control({{"op", "close"}});
      seen = program_->wait_for(done, 1500ms);
    }
    return seen;
  }

  // Closes until the window is hidden; whether it was.
  bool close_until_hidden() {
    for (int i = 0; i < 20; ++i) {
      program_->control({{"op", "close"}});
      for (int j = 0; j < 30; ++j) {
        if (visible() == false) return true;
        std::this_thread::sleep_for(50ms);
      }
    }
    return false;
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
  ASSERT_EQ(close_until("document.querySelector('#tray-ok') !== null"), true) << program_->standard_error();
  EXPECT_EQ(visible(), true);
  EXPECT_EQ(page("document.querySelector('.page__title')?.textContent"), "Mirvel остаётся в трее");
  EXPECT_EQ(page("document.querySelector('.form__note')?.textContent"),
            "Окно закроется, но защита продолжит работать — значок Mirvel будет рядом с часами. "
            "Оттуда же можно выйти совсем.");
  EXPECT_EQ(page("document.querySelector('#tray-ok')?.textContent"), "Понятно, свернуть");
  shoot("e2e-life-tray-notice");

  click("#tray-ok");
  EXPECT_EQ(wait_visible(false), false);
  // Hidden, the page goes on and the tunnel stays up.
  EXPECT_EQ(service_.state(), "connected");

  program_->control({{"op", "tray-event"}, {"menu", "open"}});
  EXPECT_EQ(wait_visible(true), true);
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

}  // namespace
}  // namespace mirvel::testing
