#pragma once
// The web-view application shell the desktop program runs in: one main loop, windows that each
// hold a web view showing the embedded page, a tray icon with a menu, events pushed to the
// page and the page's calls of the program's commands. No toolkit type appears here, so another
// backend (WebView2 on Windows) can stand behind the same interface.
//
// Threads: every operation runs on the main loop's thread, except App::post and a command's
// reply, which are safe from any thread; answers reach the page through post().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "platform/process_environment.h"
#include "shell/app_context.h"
#include "shell/http_facility.h"

namespace mirvel::platform {
class Processes;
}  // namespace mirvel::platform

namespace mirvel::shell {

struct Size {
  uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// One window and its web view (the web-view engine: load, run a script).
class Window {
public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Physical pixels: the whole frame, and the client area.
  virtual Result<Size> outer_size() const = 0;
  virtual Result<Size> inner_size() const = 0;
  // Sets the client area's size, in physical pixels.
  virtual Status set_size(Size inner) = 0;
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status hide() = 0;
  // Navigates the web view to `url`.
  virtual Status load(std::string_view url) = 0;
  // Runs `script` in the page's top frame; its result is dropped.
  virtual Status run_script(std::string_view script) = 0;
};

enum class WindowEvent { CloseRequested };

struct MenuItem {
  std::string id;
  std::string caption;
  bool enabled = true;
};

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

class App;

struct TrayIconSettings {
  std::string id;
  Icon image;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayEvent&)> on_icon;
};

// The application handle given to the set-up step and to every handler.
class App {
public:
  virtual ~App() = default;
  // Nullptr when no window has that label.
  virtual Window* window(std::string_view label) = 0;
  // Builds the tray icon; the shell keeps it until the process ends.
  virtual Status build_tray(TrayIconSettings settings) = 0;
  // Sends `event` with `payload_json` to every listener of every web view.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
  // Ends the main loop; the shell removes the tray icon, hides the windows and ends the process
  // with `status`. Safe from any thread.
  virtual void exit(int status) = 0;
  // Runs `task` on the main loop's thread. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual const AppContext& context() const = 0;
};

// One call of a program command from a page. reply(ok, json) is called at most once, from any
// thread: ok with the answer's JSON text, or not ok with the refusal as a JSON value.
struct CommandCall {
  std::string command;
  // The page's message as the strict reader read it, and its argument object (an empty object
  // when the message has none), which points into it and is valid while it lives.
  std::shared_ptr<const json::Document> message;
  json::Value arguments;
  std::string window;
  std::function<void(bool ok, std::string json)> reply;
};

// False when the name is no command of the program; the shell then refuses with its own text.
// Called on the shell's one command thread, one call at a time, in arrival order.
using CommandHandler = std::function<bool(CommandCall&& call, App& app)>;

enum class Facility { Http, Opener, FileDialog };

struct ShellConfig {
  std::vector<Facility> facilities;  // in registration order
  // For Facility::Http; the shell sets the cookie file (".cookies" in the per-user local data
  // folder) itself.
  HttpSettings http;
  // For Facility::Opener where the system's default handler is reached by starting it (Windows'
  // "open" verb); outlives the shell.
  platform::Processes* processes = nullptr;
  std::function<Status(App&)> setup;
  std::vector<std::function<void(App&, Window&, WindowEvent)>> window_event_handlers;
  CommandHandler command_handler;
  // A line for the program's log (the shell's own events: a page process that ended), and the
  // log's path, which the shell names to the person when the page cannot be shown.
  std::function<void(const std::string& line)> log_line;
  std::string log_file;
  // The variables the program read at its entry; test builds take their switches from them.
  platform::ProcessEnvironment environment;
};

// A built shell, ready to run.
class Shell {
public:
  virtual ~Shell() = default;
  // Creates the windows, loads the start page, runs the set-up step and then the main loop.
  // Returns the exit status (0 through App::exit, 101 when a window or the set-up step fails).
  virtual int run() = 0;
};

class ShellBackend {
public:
  virtual ~ShellBackend() = default;
  // Fails when the window system cannot be reached (no display).
  virtual Result<std::unique_ptr<Shell>> build(ShellConfig config, AppContext context) = 0;
};

// The GTK and WebKitGTK backend.
std::unique_ptr<ShellBackend> gtk_shell_backend();

// The backend of the system the program was built for: GTK on Linux, WebView2 on Windows.
std::unique_ptr<ShellBackend> system_shell_backend();

// Narrows where the process looks for the libraries it loads (Windows: System32 and the folders
// added on purpose; the web view's loader then comes only from the program's folder). Nothing on
// Linux. Call first thing at the program's entry.
void restrict_library_search();

}  // namespace mirvel::shell
