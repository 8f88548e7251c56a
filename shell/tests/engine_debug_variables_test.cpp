// The web engines' debugging and steering variables are removed at the program's entry.

#include "shell/engine_debug_variables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mirvel::shell {
namespace {

TEST(EngineDebugVariables, BothEnginesSwitchesAreFoundAndNothingElse) {
  platform::ProcessEnvironment env;
  const std::vector<std::string> switches = {
      "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "JSC_useDollarVM", "WEBKIT_EXEC_PATH",
      "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
      "WEBVIEW2_REMOTE_DEBUGGING_PORT", "WEBVIEW2_USER_DATA_FOLDER", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
      "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
      // Windows' names ignore letter case, and so does WebView2's loader.
      "webview2_additional_browser_arguments", "WebView2_Remote_Debugging_Port"};
  // Near misses: the prefix must stand at the start of the name, so XWEBVIEW2_X and the MIRVEL_
  // names stay, and it includes the underscore, so a bare WEBVIEW2 or WEBKIT stays too.
  const std::vector<std::string> kept = {"PATH", "APPDATA", "LOCALAPPDATA", "MIRVEL_WEBVIEW2_DOUBLE_SCRIPT",
                                         "MIRVEL_WEBVIEW2_DOUBLE_RECORD", "WEBVIEW2", "XWEBVIEW2_X", "WEBKIT"};
  for (const auto& n : switches) env.set(n, "1");
  for (const auto& n : kept) env.set(n, "1");
  std::vector<std::string> found = engine_debug_variable_names(env);
  // Sorted on both sides because the order of the names is not under test. Comparing whole lists
  // also catches a name that is missing, reported twice or wrongly taken from `kept`, and names
  // must come back spelled as they were set.
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected = switches;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace mirvel::shell
