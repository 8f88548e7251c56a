// The real program under Xvfb: the page's bridge, close-to-tray, the tray menu, the guard on
// navigation and the page facilities.

#include <gtest/gtest.h>

#include <thread>

#include "harness/program_session.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProgramBridge : public ::testing::Test {
protected:
  XServer x;
  ScratchFolder home;
  std::unique_ptr<Program> p;
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    p = std::make_unique<Program>(program_path("mirvel-desktop-test"), x.display(), home.path());
    ASSERT_TRUE(p->wait_for("window.fixtureReport", 40s).is_object()) << p->standard_error();
    ASSERT_TRUE(p->wait_for("true", 5s) == true);
  }
  // Runs `call` (an expression giving a promise) and answers {ok, value} or {ok:false, type, error}.
  json settle(const std::string& call) {
    auto r = p->eval("try { return {ok: true, value: await (" + call + ")}; } catch (e) {"
                     " return {ok: false, type: typeof e, error: typeof e === 'string' ? e : String(e)}; }");
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["value"];
  }
  json window_state() { return p->control({{"op", "window"}})["value"]; }
};

TEST_F(ProgramBridge, CommandsAnswerAndRefusalsArriveAsBareTexts) {
  EXPECT_EQ(settle("mirvelShell.invoke('app_version')"), (json{{"ok", true}, {"value", "0.1.20"}}));
  json unknown = settle("mirvelShell.invoke('no_such_command', {})");
  EXPECT_EQ(unknown, (json{{"ok", false}, {"type", "string"}, {"error", "command no_such_command not found"}}));
  // Calls and answers cross as JSON text: other scripts' letters and escapes arrive whole both ways.
  EXPECT_EQ(settle("mirvelShell.invoke('нет_такой\\u2028\"команды', {})"),
            (json{{"ok", false}, {"type", "string"}, {"error", "command нет_такой\u2028\"команды not found"}}));
  json bad = settle("mirvelShell.invoke('set_autostart', {})");
  EXPECT_EQ(bad["type"], "string");
  EXPECT_NE(bad["error"].get<std::string>().find("on"), std::string::npos) << bad.dump();
  for (const char* op : {"shell:dialog.save", "shell:dialog.message", "shell:window.hide", "shell:opener.openPath"}) {
    json refused = settle(std::string("mirvelShell.invoke('") + op + "', {})");
    EXPECT_EQ(refused["type"], "string") << op;
    EXPECT_EQ(refused["error"], std::string(op) + " not allowed on window main");
  }
}

// The message handler is reachable from every frame; only the main frame's bridge is answered.
TEST_F(ProgramBridge, OnlyTheMainFrameOfTheOwnPageIsAnswered) {
  json framed = p->eval(
      "const f = document.createElement('iframe'); f.src = '/framed'; document.body.append(f);"
      " await new Promise((r) => f.addEventListener('load', r, {once: true}));"
      " window.__frame = f; return {bridge: typeof f.contentWindow.mirvelShell,"
      " handler: typeof f.contentWindow.webkit.messageHandlers.mirvelIpc};");
  ASSERT_EQ(framed["ok"], true) << framed.dump();
  EXPECT_EQ(framed["value"], (json{{"bridge", "undefined"}, {"handler", "object"}}));
  const char* posts[] = {
      "window.__frame.contentWindow.webkit.messageHandlers.mirvelIpc.postMessage({cmd: 'app_version', args: {}})",
      "window.__frame.contentWindow.webkit.messageHandlers.mirvelIpc.postMessage("
      "{cmd: 'app_version', args: {}, token: 'guess'})",
      "window.__frame.contentWindow.webkit.messageHandlers.mirvelIpc.postMessage("
      "JSON.stringify({cmd: 'app_version', args: {}, token: 'guess'}))",
      // The main frame too, past its bridge.
      "window.webkit.messageHandlers.mirvelIpc.postMessage({cmd: 'app_version', args: {}})",
      "window.webkit.messageHandlers.mirvelIpc.postMessage('app_version')",
  };
  for (const char* post : posts) {
    json r = settle(post);
    EXPECT_EQ(r["ok"], false) << post << " " << r.dump();
    EXPECT_NE(r.value("error", "").find("not the program's page"), std::string::npos) << post << " " << r.dump();
  }
  EXPECT_EQ(settle("mirvelShell.invoke('app_version')"), (json{{"ok", true}, {"value", "0.1.20"}}));
}

TEST_F(ProgramBridge, ACloseIsRefusedAndAnnouncedAndTheTrayBringsTheWindowBack) {
  json listening = settle(
      "(window.__closes = [], mirvelShell.invoke('shell:event.listen', {event: 'mirvel://close-requested',"
      " handler: mirvelShell.transformCallback((e) => window.__closes.push(e))}))");
  ASSERT_EQ(listening["ok"], true) << listening.dump();
  ASSERT_EQ(p->control({{"op", "close"}})["ok"], true);
  json closes = p->wait_for("window.__closes.length === 1 && window.__closes", 10s);
  ASSERT_TRUE(closes.is_array()) << closes.dump();
  EXPECT_EQ(closes[0]["event"], "mirvel://close-requested");
  EXPECT_TRUE(closes[0]["payload"].is_null());
  EXPECT_EQ(window_state()["visible"], true);  // refused: the window stays

  json tray = p->control({{"op", "tray"}})["value"];
  EXPECT_EQ(tray["id"], "mirvel");
  EXPECT_EQ(tray["tooltip"], "Mirvel");
  EXPECT_EQ(tray["menuOnLeftClick"], false);
  EXPECT_EQ(tray["menu"], (json::array({{{"id", "open"}, {"caption", "Открыть Mirvel"}, {"enabled", true}},
                                        {{"id", "quit"}, {"caption", "Выйти"}, {"enabled", true}}})));

  EXPECT_EQ(settle("mirvelShell.invoke('hide_window')"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(window_state()["visible"], false);
  p->control({{"op", "tray-event"}, {"kind", "click"}, {"button", "right"}, {"state", "up"}});
  EXPECT_EQ(window_state()["visible"], false);
  p->control({{"op", "tray-event"}, {"menu", "open"}});
  EXPECT_EQ(window_state()["visible"], true);
  x.screenshot("window-back-from-tray");

  p->control({{"op", "tray-event"}, {"menu", "quit"}});
  EXPECT_EQ(p->wait(20s), 0);
}

TEST_F(ProgramBridge, ForeignNavigationAndNewWindowsAreRefused) {
  // A file: address is what a dropped file would load.
  for (const char* to : {"https://example.org/", "file:///etc/hostname", "http://127.0.0.1:9/"}) {
    p->eval(std::string("location.href = '") + to + "'; return null;");
  }
  p->eval("window.open('https://example.org/', '_blank'); return null;");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(window_state()["uri"], "mirvel://localhost/index.html");
  EXPECT_TRUE(p->eval("return typeof window.fixtureReport;")["value"] == "object");
}

TEST_F(ProgramBridge, OpenerAndFileDialog) {
  EXPECT_EQ(settle("mirvelShell.invoke('shell:opener.openUrl', {url: 'https://pay.example/x'})")["ok"], true);
  json refused = settle("mirvelShell.invoke('shell:opener.openUrl', {url: 'http://pay.example/x'})");
  EXPECT_EQ(refused["error"], "url not allowed on the configured scope: http://pay.example/x");
  EXPECT_EQ(p->control({{"op", "opened"}})["value"], json::array({"https://pay.example/x"}));

  p->control({{"op", "dialog-answer"}, {"path", "/home/x/app.exe"}});
  EXPECT_EQ(settle("mirvelShell.invoke('shell:dialog.open', {options: {multiple: false, title: 'Выберите программу',"
                   " filters: [{name: 'Программы', extensions: ['exe']}]}})"),
            (json{{"ok", true}, {"value", "/home/x/app.exe"}}));
}

}  // namespace
}  // namespace mirvel::testing
