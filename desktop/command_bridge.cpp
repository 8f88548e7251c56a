/*
 * Carries the shell's calls to dispatch_command and keeps shutdown in order. The closure from
 * handler() counts itself into the shared Gate, and dispatch() then wraps the call as an
 * Invocation. close() shuts the gate, waits for the count to reach zero and only then destroys the
 * pool, since a running call still uses it.
 */
#include "desktop/command_bridge.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "desktop/command_dispatcher.h"

namespace mirvel::desktop {

// Shared with the handler, which may outlive the bridge.
struct CommandBridge::Gate {
  // Guards `closed` and `running`; `idle` is signalled when `running` falls back to 0.
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  int running = 0;
};

namespace {

// The shell as the commands of one call see it.
class AppControl final : public ShellControl {
public:
  explicit AppControl(shell::App& app) : app_(app) {}

  // Done on the main loop, which answers; nothing here waits for it. Work posted once the shell
  // ends is dropped unrun, and the call with it.
  void hide_window(const std::string& label, std::function<void(mirvel::Status)> done) override {
    shell::App& app = app_;
    // The work captures the App and not `this`: the AppControl is a local of dispatch() and may be
    // gone when the main loop gets here. The window is looked up at that moment too, so one closed
    // meanwhile gives the error.
    app_.post([&app, label, done = std::move(done)] {
      shell::Window* w = app.window(label);
      done(w ? w->hide() : mirvel::Status(mirvel::Error("window " + label + " not found")));
    });
  }
  void request_exit(int status) override { app_.exit(status); }

private:
  shell::App& app_;
};

}  // namespace

CommandBridge::CommandBridge(platform::Env& env, std::string download_root_pem, TaskPool::Limits limits)
    : env_(env),
      download_root_pem_(std::move(download_root_pem)),
      gate_(std::make_shared<Gate>()),
      tasks_(std::make_unique<TaskPool>(limits)) {}

CommandBridge::~CommandBridge() {
  // An empty tasks_ marks a finished close(). Otherwise this waits without a limit for the running
  // call.
  if (tasks_) (void)close(std::chrono::milliseconds::max());
}

shell::CommandHandler CommandBridge::handler() {
  // The closure shares ownership of the gate. Once `closed` is set it touches nothing else of the
  // bridge, so `this` may dangle by then.
  return [this, gate = gate_](shell::CommandCall&& call, shell::App& app) -> bool {
    {
      std::lock_guard lock(gate->mu);
      if (gate->closed) {
        if (!is_command(call.command)) return false;
        call.reply(false, json_string("command " + call.command + ": the program is ending"));
        return true;
      }
      // Counted under the same lock that tested `closed`: either close() sees this call and waits,
      // or the call sees the gate shut.
      ++gate->running;
    }
    // The destructor lowers the count however dispatch() ends, by an exception too; a missed
    // decrement would make close() wait in vain.
    struct Leave {
      Gate& gate;
      ~Leave() {
        std::lock_guard lock(gate.mu);
        if (--gate.running == 0) gate.idle.notify_all();
      }
    } leave{*gate};
    return dispatch(std::move(call), app);
  };
}

bool CommandBridge::dispatch(shell::CommandCall&& call, shell::App& app) {
  // Tested before anything is moved out of the call, so that the shell gets an unknown one back
  // whole.
  if (!is_command(call.command)) return false;
  AppControl control(app);
  CommandHost host{control, *tasks_, env_, download_root_pem_, &installer_};
  auto reply = std::move(call.reply);
  Invocation inv(call.command, std::move(call.message), call.arguments, call.window,
                 [reply](Answer a) { reply(a.ok, std::move(a.json)); });
  return dispatch_command(std::move(inv), host);
}

bool CommandBridge::close(std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(gate_->mu);
    gate_->closed = true;
    // The maximum gets a plain wait, because wait_for adds the bound to the current time and would
    // overflow.
    bool idle = bound == std::chrono::milliseconds::max()
                    ? (gate_->idle.wait(lock, [this] { return gate_->running == 0; }), true)
                    : gate_->idle.wait_for(lock, bound, [this] { return gate_->running == 0; });
    if (!idle) return false;
  }
  // Done outside the lock, so a call that comes while the tasks are being joined is answered at
  // once instead of blocking.
  tasks_.reset();
  return true;
}

}  // namespace mirvel::desktop
