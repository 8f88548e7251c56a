#pragma once
// The web engine's switches for its remote inspector and other debugging, read from the process
// environment when the engine starts. Any local user who can set a variable for the program
// (a launcher, a login script) could otherwise run script in the page over loopback and reach
// every native command, so the program's entry removes them before the web view exists.

#include <string>
#include <vector>

#include "core/result.h"
#include "platform/process_environment.h"

namespace mirvel::shell {

// The names in `variables` that are such switches: the inspector's (WEBKIT_INSPECTOR_*), the
// sandbox's off switches, a developer build's helper and bundle paths, and JavaScriptCore's
// option variables (JSC_*), and WebView2's (WEBVIEW2_*, in any letter case).
std::vector<std::string> engine_debug_variable_names(const platform::ProcessEnvironment& variables);

// Removes them from `variables` and from this process's own environment, which the engine and
// its helper processes read. Call before any thread runs; an error when the system refuses one.
Status remove_engine_debug_variables(platform::ProcessEnvironment& variables);

}  // namespace mirvel::shell
