#pragma once
// The one handler of the page's named commands. The shell turns each call from the page into an
// Invocation and hands it to dispatch_command, which picks the command by its exact name, reads
// its arguments by camelCase key, runs its body and answers: a success as JSON text, a failure
// of the body as a bare JSON string (the Russian message), a refused argument with the shell's
// own text naming the command and the key.
//
// Threads: the synchronous commands run inside dispatch_command on the calling thread, one call
// at a time as the shell calls it (the device file and the log rotation rely on that).
// ping_nodes, download_update and download_update_part are moved into a task on the pool, which
// answers from its worker: the shell's reply may be called from any thread and carries the
// answer to the page itself. hide_window answers from the shell's main loop. The handler keeps
// no state between calls; the one thing a call leaves for a later one (the installer
// download_update saved) is kept by the host.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"
#include "desktop/app_info.h"
#include "desktop/task_pool.h"
#include "desktop/update_download.h"
#include "platform/env.h"

namespace mirvel::desktop {

inline constexpr std::string_view APP_VERSION = app_info::VERSION;

// What a call gets back: a success value (JSON text) or a failure value (a JSON value).
struct Answer {
  bool ok = false;
  std::string json;
  bool operator==(const Answer&) const = default;
};

// One call from the page. Move-only; answered at most once (asserted in debug builds). An
// invocation released without an answer leaves the call to the shell.
class Invocation {
public:
  using Reply = std::function<void(Answer)>;

  // `arguments` is the call's argument object; `window` names the calling window when the shell
  // knows it.
  Invocation(std::string command, json::Document arguments, std::optional<std::string> window, Reply reply);
  // The arguments as a value inside `message`, the page's message as the shell read it.
  Invocation(std::string command, std::shared_ptr<const json::Document> message, json::Value arguments,
             std::optional<std::string> window, Reply reply);
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  const std::string& command() const { return command_; }
  const json::Value& arguments() const { return arguments_; }
  const std::optional<std::string>& window() const { return window_; }

  void resolve(std::string json) { answer({true, std::move(json)}); }
  void reject(std::string json_value) { answer({false, std::move(json_value)}); }

private:
  void answer(Answer a);

  std::string command_;
  std::shared_ptr<const json::Document> message_;
  json::Value arguments_;
  std::optional<std::string> window_;
  Reply reply_;
  bool answered_ = false;
};

// What the handler asks of the shell itself.
class ShellControl {
public:
  virtual ~ShellControl() = default;
  // Hides (never closes) the named window, then calls `done` with the outcome (the shell's
  // description of an error), on any thread. Returns without waiting for the hide; once the
  // shell has begun to end, `done` may never be called.
  virtual void hide_window(const std::string& window, std::function<void(mirvel::Status)> done) = 0;
  // Asks the application to end with `status`; may return before it does.
  virtual void request_exit(int status) = 0;
};

// What the handler runs on: the shell, the pool for the task commands, and the system the
// commands reach, which must outlive the pool's tasks.
struct CommandHost {
  ShellControl& shell;
  TaskPool& tasks;
  platform::Env& env;
  // A root the update downloads trust beside the system's (PEM); only test builds set one.
  std::string download_root_pem = {};
  // What download_update saved, kept from one call to the next for launch_update; without one
  // nothing is kept and launch_update starts nothing.
  SavedInstaller* installer = nullptr;
};

// True when the name is one of the 21 commands, whether the call then succeeds, fails or is
// refused; false otherwise, and the invocation is released unanswered. Synchronous commands
// answer before it returns; task commands return before they read their arguments and answer
// later from their worker (not at all when the pool stops them first); hide_window answers when
// the shell has hidden the window.
bool dispatch_command(Invocation invocation, CommandHost& host);

// True for the exact name of one of the 21 commands.
bool is_command(std::string_view name);

// The JSON string of `text`; invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

}  // namespace mirvel::desktop
