#pragma once
// The double's process-wide state: its message loop on the program's UI thread, the record,
// the script and the counters the script's waits look at.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace webview2_double {

class WebView;

using Json = nlohmann::ordered_json;

// Appends one line to MIRVEL_WEBVIEW2_DOUBLE_RECORD (nothing when it is unset). Any thread.
void record(const Json& line);

// The loop: a message-only window of the double's own on the thread that made the first
// environment. post() runs `task` later from that thread's message loop (any thread may post);
// a timer runs once after `ms`.
bool start_loop();
// On the DLL's unloading (from the UI thread): the window and its class go.
void stop_loop();
DWORD ui_thread();
void post(std::function<void()> task);
UINT_PTR start_timer(unsigned ms, std::function<void()> task);
void stop_timer(UINT_PTR id);

// What the script's first line asks of the start.
struct Startup {
  enum Kind { normal, no_runtime, fail_environment, fail_controller } kind = normal;
  HRESULT hr = S_OK;
};
Startup startup();

// What the program did that the script's waits wait for.
struct Seen {
  int environments = 0;
  // Reload() and Navigate() calls of the program, and the loads they started that ended.
  int program_loads = 0;
  int program_loads_ended = 0;
  // Texts of PostWebMessageAsJson, PostWebMessageAsString and ExecuteScript, in order.
  std::vector<std::string> messages;
};
Seen& seen();

// The web view the script acts on: the newest that is not closed.
void view_opened(WebView* view);
void view_gone(WebView* view);
WebView* current_view();

// The first load that ended starts the script; anything a wait may wait for pokes it.
void page_loaded();
void poke();

// Ids for records and tokens.
uint64_t next_sequence();

}  // namespace webview2_double
