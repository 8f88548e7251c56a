// The real program with the real page under Xvfb, reaching the API stand-in over HTTPS through
// the shell's HTTP facility: a first start registers the device, the person signs in with the
// e-mail code, and the subscription appears in the top bar.

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/app_info.h"
#include "harness/program_session.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(WholeSystem, FirstStartRegistersAndSignsInWithTheEmailCode) {
  XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  platform::testing::ScratchDir home, api_folder;
  ApiStandIn api(api_folder.path(), std::string(app_info::API_HOST),
                 {"--account", "demo@mirvel.test", "--code", "246810"});
  ASSERT_TRUE(api.ok()) << "the API stand-in did not start";
  Program p(program_path("mirvel-desktop-hooked"), x.display(), home.path(), api.program_env());

  ASSERT_EQ(p.wait_for("document.querySelector('#cta-login') !== null", 60s), true) << p.standard_error();
  EXPECT_EQ(p.wait_for("document.querySelector('#top')?.textContent.includes('Вход не выполнен')", 20s), true);
  // What the X server shows trails the page's tree by a frame or two.
  auto shoot = [&](const std::string& name) {
    p.eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); "
           "await new Promise((done) => setTimeout(done, 400)); return null;");
    x.screenshot(name);
  };
  shoot("whole-system-first-start");

  auto type_and_send = [&p](const std::string& text) {
    return p.eval("const f = document.querySelector('#field'); f.value = '" + text +
                  "'; f.dispatchEvent(new Event('input', {bubbles: true})); "
                  "document.querySelector('#form').requestSubmit(); return null;");
  };
  ASSERT_EQ(p.eval("document.querySelector('#cta-login').click(); return null;")["ok"], true);
  ASSERT_EQ(p.wait_for("document.querySelector('#field[type=email]') !== null", 20s), true);
  type_and_send("demo@mirvel.test");
  ASSERT_EQ(p.wait_for("document.querySelector('#field.field--code') !== null", 20s), true) << p.standard_error();

  type_and_send("000000");
  EXPECT_EQ(p.wait_for("document.body.innerText.includes('Неверный код')", 20s), true);
  type_and_send("246810");
  EXPECT_EQ(p.wait_for("document.querySelector('#top')?.textContent.includes('30 дней') && "
                       "!document.querySelector('#field')",
                       20s),
            true)
      << p.standard_error();
  shoot("whole-system-signed-in");

  auto routes = api.routes();
  EXPECT_TRUE(has(routes, "POST /register"));
  EXPECT_TRUE(has(routes, "POST /email"));
  EXPECT_TRUE(has(routes, "POST /email/confirm"));
  EXPECT_TRUE(has(routes, "GET /subscription"));

  p.control({{"op", "tray-event"}, {"menu", "quit"}});
  EXPECT_EQ(p.wait(20s), 0);
}

}  // namespace
}  // namespace mirvel::testing
