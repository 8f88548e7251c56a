// The real program under Xvfb: the page's bridge, close-to-tray, the tray menu, the guard on
// navigation and the page facilities.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "harness/program_session.h"
#include "platform/testing/eventually.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives a running desktop program from outside and checks what its page may and may not do. A
// fresh X server, scratch home and program are set up for each test, and SetUp returns only after
// the page has published its report object. From there two paths are used: scripts evaluated in
// the page, mostly through settle, which turns a promise into JSON, and control requests that ask
// the program about its window, tray, tokens and opened addresses, or act on them. Tests usually
// act on one path and confirm on the other, so a page script's claim is checked against the
// program's own state.
class ProgramBridge : public ::testing::Test {
protected:
  // Members are destroyed in reverse order, so the program goes first, while its display and home
  // directory still exist. Keep p declared last.
  XServer x;
  platform::testing::ScratchDir home;
  std::unique_ptr<Program> p;
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    p = std::make_unique<Program>(program_path("mirvel-desktop-test"), x.display(), home.path());
    // The report object appears once the page's own script has run, so no test talks to a
    // half-loaded page. On a timeout the program's standard error becomes the failure text.
    ASSERT_TRUE(p->wait_for("window.fixtureReport", 40s).is_object()) << p->standard_error();
    ASSERT_TRUE(p->wait_for("true", 5s) == true);
  }
  // Runs `call` (an expression giving a promise) and answers {ok, value} or {ok:false, type, error}.
  json settle(const std::string& call) {
    // The call is pasted inside await (...), so it must be one expression; a sequence of steps has
    // to be a parenthesised comma expression. A rejection is caught and returned as a value, with
    // typeof e kept so that a test can tell a bare string from an Error object.
    auto r = p->eval("try { return {ok: true, value: await (" + call + ")}; } catch (e) {"
                     " return {ok: false, type: typeof e, error: typeof e === 'string' ? e : String(e)}; }");
    // This ok is that of the evaluation itself. A refused call still passes here, since its own
    // ok:false sits one level down, in value.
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
  // The argument object is empty. Only the string type and the fragment "on" are checked, so the
  // rest of the wording is free to change.
  json bad = settle("mirvelShell.invoke('set_autostart', {})");
  EXPECT_EQ(bad["type"], "string");
  EXPECT_NE(bad["error"].get<std::string>().find("on"), std::string::npos) << bad.dump();
  // Refusal goes by the full command name, not by its prefix: shell:dialog.open is answered in
  // OpenerAndFileDialog, while shell:dialog.save is refused here. The expected text is built from
  // the name, giving "shell:dialog.save not allowed on window main".
  for (const char* op : {"shell:dialog.save", "shell:dialog.message", "shell:window.hide", "shell:opener.openPath"}) {
    json refused = settle(std::string("mirvelShell.invoke('") + op + "', {})");
    EXPECT_EQ(refused["type"], "string") << op;
    EXPECT_EQ(refused["error"], std::string(op) + " not allowed on window main");
  }
}

// The message handler is reachable from every frame and from every script of the page: only the
// internals script of the current document holds the token that is answered.
TEST_F(ProgramBridge, APageScriptMakesNoFrameObjectOrWorkerThatReachesTheBridge) {
  // The violation listener is installed before any element is added, so that no report is missed.
  // worker keeps the value 'made' unless the constructor throws, in which case it holds the
  // exception's name.
  json made = p->eval(
      "window.__violations = [];"
      " document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));"
      " const add = (tag, set) => { const e = document.createElement(tag); set(e); document.body.append(e); return e; };"
      // A frame of our own origin would be a document of its own on the bridge's route.
      " window.__framed = add('iframe', (f) => { f.src = '/framed'; });"
      " add('object', (o) => { o.data = '/framed'; o.type = 'text/html'; });"
      " add('embed', (o) => { o.src = '/framed'; o.type = 'text/html'; });"
      // Frames without an address make no request for the policy to refuse; they are the page's
      // own document, and their scripts are the page's policy's.
      " window.__blank = add('iframe', () => {});"
      " add('iframe', (f) => { f.srcdoc = '<script>parent.__srcdocRan = true</script>'; });"
      " let worker = 'made';"
      " try { new Worker('./assets/app.js', {type: 'module'}); } catch (e) { worker = e.name; }"
      " return {worker};");
  ASSERT_EQ(made["ok"], true) << made.dump();
  // Violation events arrive after the script has returned, hence the polling. The && makes the
  // expression yield the array itself once both directives are in it, and false until then, which
  // is what is_array tells apart.
  json refused = p->wait_for(
      "['frame-src', 'object-src'].every((d) => window.__violations.includes(d)) && window.__violations", 10s);
  ASSERT_TRUE(refused.is_array()) << refused.dump();
  // A refused worker may show in two ways: the constructor throws at once, or it returns and a
  // worker-src violation is reported. Either one passes.
  EXPECT_TRUE(made["value"]["worker"] != "made" ||
              std::find(refused.begin(), refused.end(), "worker-src") != refused.end())
      << made.dump() << refused.dump();
  // Reading a frame's address can throw, and then the exception's name takes the place of the
  // address. The check below needs only that the result is not the address the frame was pointed
  // at.
  json frames = p->eval(
      "const href = (f) => { try { return f.contentWindow.location.href; } catch (e) { return e.name; } };"
      " return {framed: href(window.__framed), framedBridge: typeof window.__framed.contentWindow.mirvelShell,"
      " blankBridge: typeof window.__blank.contentWindow.mirvelShell,"
      " blankHandler: typeof window.__blank.contentWindow.webkit.messageHandlers.mirvelIpc,"
      " srcdocRan: window.__srcdocRan === true};");
  ASSERT_EQ(frames["ok"], true) << frames.dump();
  EXPECT_NE(frames["value"]["framed"], "mirvel://localhost/framed") << frames.dump();
  EXPECT_EQ(frames["value"]["framedBridge"], "undefined") << frames.dump();
  EXPECT_EQ(frames["value"]["blankBridge"], "undefined") << frames.dump();
  EXPECT_EQ(frames["value"]["srcdocRan"], false) << frames.dump();

  // The route itself, from the frame that exists and from the main frame past its bridge.
  const char* posts[] = {
      "window.__blank.contentWindow.webkit.messageHandlers.mirvelIpc.postMessage({cmd: 'app_version', args: {}})",
      "window.__blank.contentWindow.webkit.messageHandlers.mirvelIpc.postMessage("
      "JSON.stringify({cmd: 'app_version', args: {}, token: 'guess'}))",
      "window.webkit.messageHandlers.mirvelIpc.postMessage({cmd: 'app_version', args: {}})",
      "window.webkit.messageHandlers.mirvelIpc.postMessage(JSON.stringify({cmd: 'app_version', args: {}, token: ''}))",
      "window.webkit.messageHandlers.mirvelIpc.postMessage('app_version')",
  };
  // The five posts vary the sender and the form: a plain object, JSON text with a wrong or empty
  // token, and text that is not JSON. All must be turned down with the same message.
  // value("error", "") gives an empty text when there is no error, so an answered post fails the
  // search instead of throwing.
  for (const char* post : posts) {
    json r = settle(post);
    EXPECT_EQ(r["ok"], false) << post << " " << r.dump();
    EXPECT_NE(r.value("error", "").find("not the program's page"), std::string::npos) << post << " " << r.dump();
  }
  // The refused posts must not have disturbed the bridge for the page's proper calls.
  EXPECT_EQ(settle("mirvelShell.invoke('app_version')"), (json{{"ok", true}, {"value", "0.1.20"}}));
}

// A page script that replaces what the internals script uses, before a call, sees everything
// the call goes through but the token; the call is still answered.
TEST_F(ProgramBridge, AnOverrideOfWhatTheBridgeUsesSeesNoToken) {
  // The token is fetched over the control channel so that the script knows what to search for. The
  // length is checked first because an empty token would be "found" in every string.
  const std::string token = p->control({{"op", "bridge-token"}})["value"]["current"];
  ASSERT_EQ(token.size(), 64u);
  // Reflect.apply is saved before it is wrapped, so the wrappers can call the originals without
  // recording themselves endlessly. The toJSON getter records objects that JSON.stringify visits
  // and returns undefined, leaving the output unchanged. The finally block restores everything
  // before the search, which therefore runs on the genuine functions. A recorded value counts as a
  // leak if it is a string containing the token, or an object with an own property that is named
  // token or whose text contains it.
  json r = p->eval(
      "const token = '" + token + "'; const seen = []; const note = (v) => { seen.push(v); };"
      " const restore = []; const call = Reflect.apply;"
      " const wrap = (owner, name) => { const f = owner[name]; restore.push(() => { owner[name] = f; });"
      "   owner[name] = function (...a) { note(this); a.forEach(note); return call(f, this, a); }; };"
      " wrap(JSON, 'stringify'); wrap(JSON, 'parse'); wrap(window, 'String'); wrap(Promise.prototype, 'then');"
      " wrap(Function.prototype, 'bind'); wrap(Function.prototype, 'call'); wrap(Function.prototype, 'apply');"
      " wrap(Reflect, 'apply'); wrap(Promise, 'reject');"
      " wrap(window.webkit.messageHandlers.mirvelIpc, 'postMessage');"
      " Object.defineProperty(Object.prototype, 'toJSON', {configurable: true, get() { note(this); return undefined; }});"
      " restore.push(() => { delete Object.prototype.toJSON; });"
      " let answer;"
      " try { answer = await mirvelShell.invoke('app_version', {probe: 1}); } finally { restore.forEach((f) => f()); }"
      " const text = (v) => typeof v === 'string' && v.includes(token);"
      " const holds = (v) => { try {"
      "   return text(v) || (!!v && typeof v === 'object' &&"
      "     Object.getOwnPropertyNames(v).some((k) => k === 'token' || text(v[k])));"
      " } catch (e) { return false; } };"
      " return {answer, seen: seen.length, leaked: seen.filter(holds).map((v) => typeof v === 'string' ? v :"
      "   Object.getOwnPropertyNames(v))};");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"]["answer"], "0.1.20") << r.dump();
  EXPECT_GT(r["value"]["seen"].get<int>(), 0) << r.dump();  // the overrides were in the way
  EXPECT_EQ(r["value"]["leaked"], json::array()) << r.dump();
}

// A token that one document held opens nothing once a new load replaced it, whether the page
// reloaded itself or its process died.
TEST_F(ProgramBridge, EveryLoadOfThePageHasATokenOfItsOwn) {
  auto tokens = [&] { return p->control({{"op", "bridge-token"}})["value"]; };
  // Posts straight to the message handler with a chosen token, past the bridge, so the token alone
  // decides the outcome.
  auto direct = [&](const std::string& token) {
    return settle("window.webkit.messageHandlers.mirvelIpc.postMessage("
                  "JSON.stringify({cmd: 'app_version', args: {}, token: '" + token + "'}))");
  };
  // The handler's raw answer is JSON text, so value is a string that itself holds ok and value;
  // invoke, by contrast, hands back the plain "0.1.20".
  const json answered = {{"ok", true}, {"value", "{\"ok\":true,\"value\":\"0.1.20\"}"}};
  std::vector<std::string> seen;
  json t = tokens();
  ASSERT_EQ(direct(t["current"]), answered) << t.dump();
  seen.push_back(t["current"]);

  ASSERT_EQ(p->eval("window.beforeTheLoad = true; location.reload(); return null;")["ok"], true);
  // The marker lives on the old window, so its absence proves that a new document is in place.
  // Without it the wait could succeed on the old page, which also has a report object.
  ASSERT_EQ(p->wait_for("window.beforeTheLoad === undefined && typeof window.fixtureReport === 'object'", 30s), true);
  t = tokens();
  EXPECT_EQ(direct(t["current"]), answered) << t.dump();
  // The new token is pushed only after this check, so seen.back() is still the previous document's
  // token.
  EXPECT_EQ(direct(seen.back())["ok"], false);
  seen.push_back(t["current"]);

  ASSERT_EQ(p->eval("window.beforeTheLoad = true; return null;")["ok"], true);
  // Exactly one page process is required, so that the signal surely hits the one showing the page.
  // SIGKILL cannot be caught, and nothing here asks for a reload: the wait below passes only if
  // the program brings the page back itself.
  std::set<int> pages = p->page_processes();
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(::kill(*pages.begin(), SIGKILL), 0);
  ASSERT_EQ(p->wait_for("window.beforeTheLoad === undefined && typeof window.fixtureReport === 'object'", 60s), true);
  t = tokens();
  EXPECT_EQ(direct(t["current"]), answered) << t.dump();
  EXPECT_EQ(direct(seen.back())["ok"], false);
  // The first token must stay dead two loads later, not just after the load that replaced it.
  EXPECT_EQ(direct(seen.front())["ok"], false);
  seen.push_back(t["current"]);
  EXPECT_NE(t["nextLoad"], t["current"]);

  // A set drops duplicates, so equal sizes mean that the three tokens all differ.
  std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size());
  EXPECT_EQ(settle("mirvelShell.invoke('app_version')"), (json{{"ok", true}, {"value", "0.1.20"}}));
}

// Every document counts its callbacks from 1: a listener the document before registered would
// run the new document's callback of the same number. After the page's own reload only the new
// document's listener hears the event, once.
TEST_F(ProgramBridge, AnEventReachesOnlyTheListenersOfTheCurrentDocument) {
  // The callback looks up window.__closes when it runs, so the array must exist in the current
  // document before an event arrives. The reload discards it, which is why it is created again
  // with the second listener.
  const std::string listen =
      "mirvelShell.invoke('shell:event.listen', {event: 'mirvel://close-requested',"
      " handler: mirvelShell.transformCallback((e) => window.__closes.push(e))})";
  ASSERT_EQ(settle("(window.__closes = [], " + listen + ")")["ok"], true);
  ASSERT_EQ(p->eval("window.beforeTheLoad = true; location.reload(); return null;")["ok"], true);
  ASSERT_EQ(p->wait_for("window.beforeTheLoad === undefined && typeof window.fixtureReport === 'object'", 30s), true);
  ASSERT_EQ(settle("(window.__closes = [], " + listen + ")")["ok"], true);
  ASSERT_EQ(p->control({{"op", "close"}})["ok"], true);
  ASSERT_EQ(p->wait_for("window.__closes.length >= 1", 10s), true);
  // The first event has already arrived; this second is for a surplus one. If the earlier
  // document's listener still fired, the count would reach 2 and the check would fail.
  EXPECT_TRUE(platform::testing::nothing_happens_for(1s, [&] { return p->eval("return window.__closes.length;")["value"] != 1; }))
      << p->eval("return window.__closes;").dump();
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
  // The whole menu is compared, so order, ids, captions and enabled flags all count.
  EXPECT_EQ(tray["menu"], (json::array({{{"id", "open"}, {"caption", "Открыть Mirvel"}, {"enabled", true}},
                                        {{"id", "quit"}, {"caption", "Выйти"}, {"enabled", true}}})));

  EXPECT_EQ(settle("mirvelShell.invoke('hide_window')"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(window_state()["visible"], false);
  // A right click must leave the window hidden. Checking this first shows that the later return
  // comes from the menu entry.
  p->control({{"op", "tray-event"}, {"kind", "click"}, {"button", "right"}, {"state", "up"}});
  EXPECT_EQ(window_state()["visible"], false);
  p->control({{"op", "tray-event"}, {"menu", "open"}});
  EXPECT_EQ(window_state()["visible"], true);
  x.screenshot("window-back-from-tray");

  // Unlike a close, quit ends the program, and with status 0. Nothing after this line can use the
  // page or the control channel.
  p->control({{"op", "tray-event"}, {"menu", "quit"}});
  EXPECT_EQ(p->wait(20s), 0);
}

TEST_F(ProgramBridge, ForeignNavigationAndNewWindowsAreRefused) {
  // A file: address is what a dropped file would load.
  for (const char* to : {"https://example.org/", "file:///etc/hostname", "http://127.0.0.1:9/"}) {
    p->eval(std::string("location.href = '") + to + "'; return null;");
  }
  p->eval("window.open('https://example.org/', '_blank'); return null;");
  // Assigning location.href only starts a navigation, so the address is watched for a second
  // instead of being read once.
  EXPECT_TRUE(platform::testing::nothing_happens_for(
      1s, [&] { return window_state()["uri"] != "mirvel://localhost/index.html"; }, 100ms));
  EXPECT_EQ(window_state()["uri"], "mirvel://localhost/index.html");
  // The report object is still there, so the page's script state is usable as well as its address
  // being right.
  EXPECT_TRUE(p->eval("return typeof window.fixtureReport;")["value"] == "object");
}

TEST_F(ProgramBridge, OpenerAndFileDialog) {
  EXPECT_EQ(settle("mirvelShell.invoke('shell:opener.openUrl', {url: 'https://pay.example/x'})")["ok"], true);
  // Host and path match the accepted address above; only the scheme differs, so it is the scheme
  // that decides.
  json refused = settle("mirvelShell.invoke('shell:opener.openUrl', {url: 'http://pay.example/x'})");
  EXPECT_EQ(refused["error"], "url not allowed on the configured scope: http://pay.example/x");
  // The list holds just the https address, which shows that the refused one never got as far as
  // being opened.
  EXPECT_EQ(p->control({{"op", "opened"}})["value"], json::array({"https://pay.example/x"}));

  // The answer is set before the dialog is requested, as the call below is awaited until it
  // settles. With multiple false the result is a single path string, not an array.
  p->control({{"op", "dialog-answer"}, {"path", "/home/x/app.exe"}});
  EXPECT_EQ(settle("mirvelShell.invoke('shell:dialog.open', {options: {multiple: false, title: 'Выберите программу',"
                   " filters: [{name: 'Программы', extensions: ['exe']}]}})"),
            (json{{"ok", true}, {"value", "/home/x/app.exe"}}));
}

}  // namespace
}  // namespace mirvel::testing
