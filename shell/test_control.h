#pragma once
// The control socket of test builds: a test drives the real program through it. Compiled only
// when MIRVEL_TEST_HOOKS is set; production builds have no such entry.
//
// One JSON request a line, one JSON answer a line: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}. Requests:
//   {"op":"eval","window":"main","js":"…"}  the body of an async function run in the page
//   {"op":"close","window":"main"}           a close request, as the window manager sends it
//   {"op":"window","window":"main"}          {mapped, visible, iconified, title, inner, outer, …}
//   {"op":"tray"}                            the tray icon's model
//   {"op":"tray-event", …}                   a pointer event or a menu choice on the tray icon
//   {"op":"dialog-answer","path":…}          what the next file dialog answers (null: cancel)
//   {"op":"exit","status":0}                 the exit request of the tray's "quit"
//   {"op":"bridge-token","window":"main"}    {current, nextLoad}: the bridge's tokens of the view

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/process_environment.h"

namespace mirvel::shell {

class TestControlTarget {
public:
  virtual ~TestControlTarget() = default;
  // Answers the request's JSON text; `done` may be called later, on the main thread.
  virtual void control(const std::string& request, std::function<void(std::string answer)> done) = 0;
};

// Serves `path` on the main loop until the process ends.
Status start_test_control(TestControlTarget& target, const std::string& path);

// A test build started by another program (the service, after an update) has none of the
// test's variables. When `at_entry` (the environment read at the program's entry) has no
// MIRVEL_TEST_CONTROL and its MIRVEL_ROOT names a relocated root holding TEST_SESSION_ENV_FILE,
// its "KEY=VALUE" lines are added: to the environment returned, which the program then uses,
// and to the process's own, for the libraries that read theirs (GTK, the web view). Called
// first thing at the entry, before any thread.
inline constexpr const char* TEST_SESSION_ENV_FILE = "test-session.env";
platform::ProcessEnvironment adopt_test_session_env(platform::ProcessEnvironment at_entry);

}  // namespace mirvel::shell
