#pragma once
// The page's calls, routed the same way whichever web view carries them. A call names either an
// operation of the shell's own facilities (events, the HTTP client, the opener, the file dialog)
// or one of the program's commands; the access list decides whether it is answered at all, then
// the facility answers or the command runs on the shell's one command thread. A backend hands
// over the parsed message of a window whose message carried that view's token, and gets exactly
// one answer back. No toolkit type appears here: the GTK and the WebView2 backend share it.
//
// A message is read once, by the core's strict reader, where it arrives; the facilities read
// their arguments from that value and a command gets it as it is (CommandCall), so what the
// program reads is what the page sent, not a copy printed in between.
//
// Threads: main loop only. Answers made on other threads (the commands, the HTTP facility) are
// carried to the main loop through App::post before the backend's reply runs. Those threads may
// answer after the shell ended (a facility cancels what runs as it goes, the command thread is let
// go unjoined): such an answer, and a command that had not started, is dropped without touching
// the shell or this object.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"
#include "shell/access_list.h"
#include "shell/file_dialog.h"
#include "shell/http_facility.h"
#include "shell/serial_worker.h"
#include "shell/shell.h"

namespace mirvel::shell {

// A page's message ({cmd, args, …}) as the strict reader read it; shared, as a command's
// arguments travel on to the command thread inside it.
using PageMessage = std::shared_ptr<const json::Document>;

// An answer to a page call: ok with the value's JSON text, or not ok with the refusal as a JSON
// value (a bare text for the shell's own refusals).
using PageAnswer = std::function<void(bool ok, std::string value_json)>;

// The answer as the internals script reads it: {"ok":true,"value":…} or {"ok":false,"error":…}.
// Always a value, never the web view's own error reply, so a refusal stays the bare text it is.
std::string page_answer_envelope(bool ok, std::string_view value_json);

// Event names the page may listen to and emit: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The facilities whose form is the system's own: the default browser and the file dialog.
// Main loop only; `answer` may be called later, once.
class PageFacilities {
public:
  virtual ~PageFacilities() = default;
  // `url` has passed the opener's scope.
  virtual void open_url(Window& window, const std::string& url, PageAnswer answer) = 0;
  // The answer is the chosen file's path, or null when the person cancelled.
  virtual void open_file(Window& window, const FileDialogOptions& options, PageAnswer answer) = 0;
};

class PageCalls {
public:
  // Everything given outlives this object. `http` is null when the program registered no HTTP
  // facility; its operations are then refused as not allowed.
  PageCalls(App& app, const PageAccessList& access, CommandHandler commands, SerialWorker& command_thread,
            PageFacilities& facilities, HttpFacility* http);
  ~PageCalls() { end(); }
  PageCalls(const PageCalls&) = delete;
  PageCalls& operator=(const PageCalls&) = delete;

  // A call from `window`, whose web view shows the program's own page when `own_page`. `reply`
  // runs exactly once, on the main loop: at once for a call refused before routing, otherwise
  // from a posted task.
  void call(Window& window, bool own_page, PageMessage message,
            std::function<void(bool ok, const std::string& value_json)> reply);

  // App::emit: `event` with `payload_json` to every listener of every page.
  Status emit(std::string_view event, std::string_view payload_json);
  // The page of `window` is gone (its process ended); the next page registers its own listeners.
  void forget(const Window& window);
  // The shell ends: no page listens any more, an answer still to come is dropped, and a command
  // still waiting for the command thread does not run. Once this returns no thread reaches the
  // App through this object. A command already running keeps the App it was given.
  void end();

private:
  struct Listener {
    uint64_t id;
    std::string event;
    int64_t handler;
    Window* window;
  };

  // What the answers reach, shared with every answer and command in flight, so that one coming
  // late finds it whatever became of the shell.
  struct Delivery {
    std::mutex mu;
    App* app;  // null once the calls ended; written on the main loop only, under `mu`
    const CommandHandler commands;
    const std::thread::id main_loop = std::this_thread::get_id();

    Delivery(App& a, CommandHandler c) : app(&a), commands(std::move(c)) {}
    void post(std::function<void()> task);
    // The App while the calls have not ended, for a command about to start.
    App* live_app();
  };

  void facility_call(Window& window, const std::string& op, const json::Value& args, PageAnswer answer);
  void http_call(const std::string& op, const json::Value& args, PageAnswer answer);

  const std::shared_ptr<Delivery> delivery_;
  const PageAccessList& access_;
  SerialWorker& command_thread_;
  PageFacilities& facilities_;
  HttpFacility* http_;
  std::vector<Listener> listeners_;
  uint64_t next_listener_ = 1;
};

}  // namespace mirvel::shell
