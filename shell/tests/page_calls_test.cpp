// The page calls' routing without a web view: what is answered at once and what only from the
// main loop, exactly once; events reach the listeners of the page that registered them; an
// address outside the opener's scope never reaches the system's opener.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_messages.h"
#include "platform/testing/eventually.h"
#include "shell/http_facility.h"
#include "shell/page_calls.h"
#include "shell/tests/fake_window.h"
#ifndef _WIN32
#include "harness/https_test_server.h"
#endif

namespace mirvel::shell {
namespace {

using njson = nlohmann::json;
using platform::testing::eventually;

// A message as the backends hand it over: read by the strict reader.
PageMessage read_message(std::string_view text) {
  return std::make_shared<const json::Document>(json::parse(text).value());
}
PageMessage message(const njson& m) { return read_message(m.dump()); }
using testing::FakeWindow;


// The main loop is the test's thread: posted tasks wait in a queue until the test runs them.
class FakeApp final : public App {
public:
  Window* window(std::string_view) override { return nullptr; }
  Status build_tray(TrayIconSettings) override { return ok_status(); }
  Status emit(std::string_view, std::string_view) override { return ok_status(); }
  void exit(int) override {}
  void post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  const AppContext& context() const override { return context_; }

  size_t waiting() {
    std::lock_guard lock(mu_);
    return posted_.size();
  }
  void run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
  }

private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  AppContext context_;
};

class FakeFacilities final : public PageFacilities {
public:
  void open_url(Window&, const std::string& url, PageAnswer answer) override {
    opened.push_back(url);
    answer(true, "null");
  }
  void open_file(Window&, const FileDialogOptions& options, PageAnswer answer) override {
    dialogs.push_back(options);
    answer(true, njson("/home/person/list.txt").dump());
  }
  std::vector<std::string> opened;
  std::vector<FileDialogOptions> dialogs;
};

PageAccessList access() {
  PageAccessList list;
  for (const char* op : {"shell:event.listen", "shell:event.unlisten", "shell:event.emit", "shell:opener.openUrl",
                         "shell:dialog.open", "shell:http.open"}) {
    CommandGrant grant;
    grant.operation = op;
    list.allowed.push_back(grant);
  }
  return list;
}

struct Answers {
  std::vector<std::pair<bool, std::string>> got;
  std::function<void(bool, const std::string&)> reply() {
    return [this](bool ok, const std::string& value) { got.emplace_back(ok, value); };
  }
};

class PageCallsTest : public ::testing::Test {
protected:
  PageCallsTest()
      : list_(access()),
        calls_(app_, list_,
               [this](CommandCall&& call, App&) {
                 if (call.command != "app_version") return false;
                 // A handler that answers twice: only the first answer reaches the page.
                 call.reply(true, njson("0.1.20").dump());
                 call.reply(false, njson("late").dump());
                 return true;
               },
               worker_, facilities_, nullptr) {}

  void TearDown() override { drain_commands(); }

  // Waits until the command thread has run everything posted to it so far.
  void drain_commands() {
    std::atomic<bool> done{false};
    worker_.post([&done] { done = true; });
    ASSERT_TRUE(eventually([&done] { return done.load(); }));
  }

  // Runs the main loop until `n` answers are in.
  void answered(Answers& a, size_t n) {
    ASSERT_TRUE(eventually([&] {
      app_.run_posted();
      return a.got.size() >= n;
    }));
  }

  FakeApp app_;
  PageAccessList list_;
  SerialWorker worker_;
  FakeFacilities facilities_;
  PageCalls calls_;
  FakeWindow main_{"main"};
};

TEST_F(PageCallsTest, RefusalsAnswerAtOnceAndEverythingElseFromTheMainLoopOnce) {
  struct Case {
    njson call;
    std::string window;
    bool own_page;
    bool at_once;
    bool ok;
    std::string value;
  };
  const std::vector<Case> cases = {
      {njson{{"args", njson::object()}}, "main", true, true, false, R"("invalid message")"},
      {njson{{"cmd", "app_version"}}, "other", true, true, false, R"("command app_version not allowed on window other")"},
      {njson{{"cmd", "app_version"}}, "main", false, true, false, R"("command app_version not allowed on window main")"},
      {njson{{"cmd", "shell:dialog.save"}}, "main", true, true, false, R"("shell:dialog.save not allowed on window main")"},
      {njson{{"cmd", "app_version"}}, "main", true, false, true, R"("0.1.20")"},
      {njson{{"cmd", "vpn_nothing"}}, "main", true, false, false, R"("command vpn_nothing not found")"},
      // Granted, but the program registered no HTTP facility.
      {njson{{"cmd", "shell:http.open"}, {"args", {{"method", "GET"}, {"url", "https://api/"}}}}, "main", true, false,
       false, R"("shell:http.open not allowed on window main")"},
      {njson{{"cmd", "shell:event.listen"}, {"args", {{"event", "a b"}, {"handler", 1}}}}, "main", true, false, false,
       R"("invalid args `event` for command `shell:event.listen`")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.dump() + " from " + c.window);
    FakeWindow w(c.window);
    Answers a;
    calls_.call(w, c.own_page, message(c.call), a.reply());
    if (c.at_once) {
      ASSERT_EQ(a.got.size(), 1u);
      EXPECT_EQ(app_.waiting(), 0u);
    } else {
      EXPECT_TRUE(a.got.empty());
      answered(a, 1);
    }
    EXPECT_EQ(a.got[0], std::make_pair(c.ok, c.value));
    drain_commands();  // a second answer of the command would be posted by now
    app_.run_posted();
    EXPECT_EQ(a.got.size(), 1u);
  }
}

TEST_F(PageCallsTest, EventsReachTheListenersOfThePageThatRegisteredThem) {
  FakeWindow other("other");
  list_.allowed[0].windows.push_back("other");
  Answers a;
  calls_.call(main_, true,
              message(njson{{"cmd", "shell:event.listen"},
                           {"args", {{"event", "mirvel://close-requested"}, {"handler", 7}}}}),
              a.reply());
  calls_.call(other, true,
              message(njson{{"cmd", "shell:event.listen"}, {"args", {{"event", "other-event"}, {"handler", 8}}}}),
              a.reply());
  answered(a, 2);
  ASSERT_TRUE(a.got[0].first);
  const std::string id = a.got[0].second;

  ASSERT_TRUE(calls_.emit("mirvel://close-requested", "null").ok());
  ASSERT_EQ(main_.scripts.size(), 1u);
  EXPECT_EQ(main_.scripts[0], "window.mirvelShell && window.mirvelShell.runCallback(7, {event: "
                              "\"mirvel://close-requested\", id: " + id + ", payload: null});");
  EXPECT_TRUE(other.scripts.empty());
  EXPECT_FALSE(calls_.emit("bad name", "null").ok());

  // The page of "main" went away; the listener of "other" stays.
  calls_.forget(main_);
  ASSERT_TRUE(calls_.emit("mirvel://close-requested", "null").ok());
  ASSERT_TRUE(calls_.emit("other-event", "1").ok());
  EXPECT_EQ(main_.scripts.size(), 1u);
  EXPECT_EQ(other.scripts.size(), 1u);
}

TEST_F(PageCallsTest, TheOpenerAndTheDialogGetOnlyWhatPassed) {
  Answers a;
  calls_.call(main_, true, message(njson{{"cmd", "shell:opener.openUrl"}, {"args", {{"url", "http://example.com/"}}}}),
              a.reply());
  calls_.call(main_, true, message(njson{{"cmd", "shell:opener.openUrl"}, {"args", {{"url", "https://example.com/"}}}}),
              a.reply());
  calls_.call(main_, true, message(njson{{"cmd", "shell:dialog.open"}, {"args", {{"options", "not an object"}}}}),
              a.reply());
  answered(a, 3);
  EXPECT_EQ(a.got[0],
            std::make_pair(false, njson("url not allowed on the configured scope: http://example.com/").dump()));
  EXPECT_EQ(a.got[1], std::make_pair(true, std::string("null")));
  EXPECT_EQ(a.got[2], std::make_pair(true, njson("/home/person/list.txt").dump()));
  EXPECT_EQ(facilities_.opened, std::vector<std::string>{"https://example.com/"});
  ASSERT_EQ(facilities_.dialogs.size(), 1u);
  EXPECT_EQ(facilities_.dialogs[0], FileDialogOptions{});
}

// The message is read once, where it arrives: a command gets the page's argument object itself,
// its members in the page's order, a repeated key and a number's form included, and an empty
// object when the call has none.
TEST_F(PageCallsTest, ACommandGetsTheArgumentsThePageSent) {
  std::vector<std::vector<std::string>> seen;  // written on the command thread, read once answered
  PageCalls calls(
      app_, list_,
      [&seen](CommandCall&& call, App&) {
        std::vector<std::string> members;
        if (call.arguments.is_object()) {
          for (const auto& m : call.arguments.members()) {
            members.push_back(std::string(m.key) + " " + json::describe(m.value));
          }
        }
        seen.push_back(std::move(members));
        call.reply(true, "null");
        return true;
      },
      worker_, facilities_, nullptr);
  Answers a;
  calls.call(main_, true, read_message(R"({"cmd":"app_version","args":{"port":443.0,"b":1,"port":"x"}})"), a.reply());
  calls.call(main_, true, read_message(R"({"cmd":"app_version","args":[1]})"), a.reply());
  answered(a, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"port floating point `443.0`", "b integer `1`", "port string \"x\""}));
  EXPECT_TRUE(seen[1].empty());
}

// The shell ends while the page waits: the command thread is let go unjoined and the HTTP
// facility cancels what runs as it goes, after the calls. What they answer then, and a command
// that had not started, must reach neither the calls nor the shell, which are gone.
TEST_F(PageCallsTest, WhatIsAnsweredAfterTheEndIsDroppedUntouched) {
  struct Case {
    const char* what;
    int queued;  // calls waiting behind the one that runs
  };
  for (const Case& c : {Case{"a command that runs", 0}, Case{"commands that wait for the thread", 2}}) {
    SCOPED_TRACE(c.what);
    platform::testing::Gate started, release;
    std::atomic<int> ran{0};
    auto calls = std::make_unique<PageCalls>(
        app_, list_,
        [&](CommandCall&& call, App&) {
          ++ran;
          started.open();
          EXPECT_TRUE(release.wait());
          call.reply(true, "null");
          return true;
        },
        worker_, facilities_, nullptr);
    Answers a;
    for (int i = 0; i <= c.queued; ++i) calls->call(main_, true, message(njson{{"cmd", "app_version"}}), a.reply());
    ASSERT_TRUE(started.wait());
    calls->end();
    calls.reset();
    release.open();
    drain_commands();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(app_.waiting(), 0u);
    EXPECT_TRUE(a.got.empty());
  }
}

#ifndef _WIN32
TEST_F(PageCallsTest, ARequestInFlightWhenTheFacilityGoesAwayIsDropped) {
  // A listener that takes the connection and never says a word: the request hangs.
  std::uint16_t port = 0;
  int fd = mirvel::testing::listen_on_loopback(port);
  HttpSettings settings;
  settings.api = {"127.0.0.1", port};
  auto http = std::make_unique<HttpFacility>(std::move(settings));
  for (const char* op : {"shell:http.send"}) {
    CommandGrant grant;
    grant.operation = op;
    list_.allowed.push_back(grant);
  }
  auto calls = std::make_unique<PageCalls>(app_, list_, nullptr, worker_, facilities_, http.get());
  Answers opened;
  calls->call(main_, true,
              message(njson{{"cmd", "shell:http.open"},
                            {"args", {{"method", "GET"}, {"url", "https://127.0.0.1:" + std::to_string(port) + "/"}}}}),
              opened.reply());
  answered(opened, 1);
  ASSERT_TRUE(opened.got[0].first) << opened.got[0].second;
  Answers sent;
  calls->call(main_, true,
              message(njson{{"cmd", "shell:http.send"}, {"args", {{"rid", std::stoull(opened.got[0].second)}}}}),
              sent.reply());
  // The shell's order: the calls end and go, then the facility, which cancels what runs.
  calls->end();
  calls.reset();
  http.reset();
  EXPECT_EQ(app_.waiting(), 0u);
  EXPECT_TRUE(sent.got.empty());
  mirvel::testing::close_listener(fd);
}
#endif

TEST(PageAnswerEnvelope, AlwaysJsonAndARefusalStaysItsValue) {
  EXPECT_EQ(page_answer_envelope(true, "\"0.1.20\""), R"({"ok":true,"value":"0.1.20"})");
  EXPECT_EQ(page_answer_envelope(false, "\"no\""), R"({"ok":false,"error":"no"})");
  EXPECT_EQ(page_answer_envelope(true, ""), R"({"ok":true,"value":null})");
  EXPECT_EQ(page_answer_envelope(true, "{unfinished"), R"({"ok":false,"error":"the answer is not JSON"})");
}

}  // namespace
}  // namespace mirvel::shell
