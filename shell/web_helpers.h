#pragma once
// The web engine's helper processes (its web and network processes) that this process started.

namespace mirvel::shell {

// True while a helper of the web engine that this process started is still running. An ended
// helper that nobody has reaped yet counts as ended: it has written all it will write.
bool web_helpers_running();

}  // namespace mirvel::shell
