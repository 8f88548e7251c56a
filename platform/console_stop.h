#pragma once
// Stop requests that reach a program run from a console (Windows: SetConsoleCtrlHandler for
// Ctrl+C, Ctrl+Break and the console closing; Linux: SIGINT and SIGTERM).

#include <functional>
#include <memory>

#include "core/result.h"

namespace mirvel::platform {

// While it lives, each stop request calls `on_stop` on a thread the watch owns; the default
// action (the process ending at once) no longer happens. A request that the process was told
// to ignore when it started (a shell's background job ignores Ctrl+C) stays ignored.
// Destroying the watch joins its thread and puts the default action back. One at a time.
class ConsoleStopWatch {
public:
  static Result<std::unique_ptr<ConsoleStopWatch>> start(std::function<void()> on_stop);
  virtual ~ConsoleStopWatch() = default;
};

}  // namespace mirvel::platform
