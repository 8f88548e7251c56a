#include "desktop/command_bridge.h"

#include <future>

#include "desktop/command_dispatcher.h"
#include "core/json_reader.h"
#include "shell/http_facility.h"

namespace mirvel::desktop {
namespace {

class AppControl final : public ShellControl {
public:
  explicit AppControl(shell::App& app) : app_(app) {}

  // Called on the command thread, never on the main thread, so the wait cannot deadlock.
  mirvel::Status hide_window(const std::string& label) override {
    std::promise<mirvel::Status> hidden;
    auto done = hidden.get_future();
    app_.post([this, &hidden, &label] {
      shell::Window* w = app_.window(label);
      hidden.set_value(w ? w->hide() : mirvel::Status(mirvel::Error("window " + label + " not found")));
    });
    return done.get();
  }
  void request_exit(int status) override { app_.exit(status); }

private:
  shell::App& app_;
};

// Task answers come home on the main loop.
class MainLoop final : public Dispatcher {
public:
  explicit MainLoop(shell::App& app) : app_(app) {}
  bool post(std::function<void()> work) override {
    app_.post(std::move(work));
    return true;
  }

private:
  shell::App& app_;
};

}  // namespace

shell::CommandHandler command_handler(platform::Env& env, std::string download_root_pem) {
  return [&env, pem = std::move(download_root_pem)](shell::CommandCall&& call, shell::App& app) -> bool {
    // These live until the process ends.
    static TaskPool* tasks = new TaskPool();
    static AppControl* control = new AppControl(app);
    static MainLoop* loop = new MainLoop(app);
    static CommandHost* host = new CommandHost{*control, *tasks, *loop, env, pem};
    if (!is_command(call.command)) return false;
    auto arguments = json::parse(call.arguments_json);
    if (!arguments) {
      call.reply(false, json_string("invalid args for command " + call.command + ": " + arguments.error().text()));
      return true;
    }
    auto reply = std::move(call.reply);
    Invocation inv(call.command, std::move(arguments).value(), call.window,
                   [reply](Answer a) { reply(a.ok, std::move(a.json)); });
    return dispatch_command(std::move(inv), *host);
  };
}

}  // namespace mirvel::desktop
