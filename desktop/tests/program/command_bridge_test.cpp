// The bridge between the shell's command thread and the commands: the one door to the main
// loop, and its close at the end of the program with work still in flight.

#include "desktop/command_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/event_loop.h"
#include "platform/testing/eventually.h"
#include "platform/testing/loopback_listener.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

using namespace std::chrono_literals;

class FakeWindow final : public shell::Window {
public:
  const std::string& label() const override { return label_; }
  Result<shell::Size> outer_size() const override { return shell::Size{}; }
  Result<shell::Size> inner_size() const override { return shell::Size{}; }
  Status set_size(shell::Size) override { return ok_status(); }
  Status show() override { return ok_status(); }
  Status unminimize() override { return ok_status(); }
  Status set_focus() override { return ok_status(); }
  Status hide() override {
    hidden_on = std::this_thread::get_id();
    return ok_status();
  }
  Status load(std::string_view) override { return ok_status(); }
  Status run_script(std::string_view) override { return ok_status(); }

  std::optional<std::thread::id> hidden_on;

private:
  std::string label_ = "main";
};

// A shell whose main loop is a loop of the test's, and that drops posted work once it ends, as
// the real one does.
class FakeApp final : public shell::App {
public:
  shell::Window* window(std::string_view label) override { return label == "main" ? &main_ : nullptr; }
  Status build_tray(shell::TrayIconSettings) override { return ok_status(); }
  Status emit(std::string_view, std::string_view) override { return ok_status(); }
  void exit(int status) override { exits.push_back(status); }
  void post(std::function<void()> task) override {
    ++posts;
    if (!ending) (void)loop.post(std::move(task));
  }
  const shell::AppContext& context() const override { return context_; }

  FakeWindow main_;
  EventLoop loop;
  std::atomic<bool> ending{false};
  std::atomic<int> posts{0};
  std::vector<int> exits;

private:
  shell::AppContext context_;
};

// What a call got back, from whichever thread.
struct Replies {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> got;
  std::vector<std::thread::id> on;
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// A call as the shell hands it over: the arguments' text read by the strict reader.
shell::CommandCall make_call(std::string command, std::string arguments, const std::shared_ptr<Replies>& replies) {
  auto message = std::make_shared<const json::Document>(json::parse(arguments).value());
  json::Value root = message->root();
  return {std::move(command), std::move(message), root, "main", [replies](bool ok, std::string json) {
            std::lock_guard lock(replies->mu);
            replies->got.emplace_back(ok, std::move(json));
            replies->on.push_back(std::this_thread::get_id());
          }};
}

class CommandBridgeTest : public ::testing::Test {
protected:
  // Calls the handler as the shell's command thread would: this test's thread.
  bool call(const std::string& command, const std::string& arguments, const std::shared_ptr<Replies>& replies) {
    return handler_(make_call(command, arguments, replies), app_);
  }

  platform::testing::TestEnv env_;
  FakeApp app_;
  CommandBridge bridge_{env_, ""};
  shell::CommandHandler handler_ = bridge_.handler();
};

TEST_F(CommandBridgeTest, HideWindowIsDoneOnTheMainLoopAndNeverHoldsTheCommandThread) {
  auto hide = std::make_shared<Replies>();
  ASSERT_TRUE(call("hide_window", "{}", hide));
  EXPECT_EQ(hide->count(), 0u) << "answered from the main loop, not waited for";
  EXPECT_FALSE(app_.main_.hidden_on);
  ASSERT_TRUE(app_.loop.run_until([&] { return hide->count() == 1; }, 30s));
  EXPECT_EQ(app_.main_.hidden_on, std::this_thread::get_id());
  EXPECT_EQ(hide->got[0], (std::pair<bool, std::string>{true, "null"}));

  // The shell ends: the hide is dropped unrun, and the command thread goes on to the next call.
  app_.ending = true;
  auto late = std::make_shared<Replies>();
  ASSERT_TRUE(call("hide_window", "{}", late));
  auto next = std::make_shared<Replies>();
  ASSERT_TRUE(call("app_version", "{}", next));
  EXPECT_EQ(next->count(), 1u);
  EXPECT_EQ(late->count(), 0u);
}

TEST_F(CommandBridgeTest, ATaskAnswersThroughTheReplyAlone) {
  auto ping = std::make_shared<Replies>();
  ASSERT_TRUE(call("ping_nodes", R"({"targets":[]})", ping));
  ASSERT_TRUE(platform::testing::eventually([&] { return ping->count() > 0; }, 30s));
  ASSERT_EQ(ping->count(), 1u);
  EXPECT_EQ(ping->got[0], (std::pair<bool, std::string>{true, "[]"}));
  EXPECT_NE(ping->on[0], std::this_thread::get_id()) << "from its worker";
  EXPECT_EQ(app_.posts, 0) << "the shell's reply is the one door to the main loop";
}

// The program ends while a download hangs on a server that never answers: the close asks the
// task to stop and joins it, and every later call is refused without reaching the commands.
TEST_F(CommandBridgeTest, CloseEndsWithATaskInFlightAndRefusesLaterCalls) {
  auto silent = platform::testing::LoopbackListener::open();
  ASSERT_TRUE(silent.ok());
  auto download = std::make_shared<Replies>();
  const std::string url = "https://127.0.0.1:" + std::to_string(silent->port()) + "/setup.exe";
  ASSERT_TRUE(call("download_update",
                   R"({"url":")" + url + R"(","sha256":")" + std::string(64, 'a') + R"(","version":"9.9.9"})",
                   download));
  // Under way: connected, waiting for the handshake that never comes.
  EXPECT_TRUE(platform::testing::nothing_happens_for(200ms, [&] { return download->count() > 0; }));

  app_.ending = true;
  EXPECT_TRUE(bridge_.close());
  EXPECT_LE(download->count(), 1u);

  auto after = std::make_shared<Replies>();
  EXPECT_TRUE(call("vpn_status", "{}", after));
  ASSERT_EQ(after->count(), 1u);
  EXPECT_EQ(after->got[0], (std::pair<bool, std::string>{false, "\"command vpn_status: the program is ending\""}));
  EXPECT_FALSE(call("no_such_command", "{}", after)) << "left to the shell, as ever";
  EXPECT_EQ(after->count(), 1u);
}

// The handler outlives the bridge (the shell does not join its command thread).
TEST(CommandBridgeLifetime, TheHandlerRefusesOnceTheBridgeHasGone) {
  platform::testing::TestEnv env;
  FakeApp app;
  shell::CommandHandler handler;
  {
    CommandBridge bridge(env, "");
    handler = bridge.handler();
  }
  auto replies = std::make_shared<Replies>();
  EXPECT_TRUE(handler(make_call("device_id", "{}", replies), app));
  ASSERT_EQ(replies->count(), 1u);
  EXPECT_EQ(replies->got[0].second, "\"command device_id: the program is ending\"");
}

}  // namespace
}  // namespace mirvel::desktop
