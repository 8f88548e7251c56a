#include "shell/engine_debug_variables.h"

#include <array>
#include <string_view>

#include "platform/current_process.h"

namespace mirvel::shell {

namespace {

constexpr std::array<std::string_view, 3> kPrefixes = {"WEBKIT_INSPECTOR", "JSC_", "WEBKIT_AUTOMATION"};
// WebView2's loader reads its own (WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, ..._REMOTE_DEBUGGING_PORT,
// ..._USER_DATA_FOLDER, ..._BROWSER_EXECUTABLE_FOLDER, ...) by a lookup that ignores letter case,
// as Windows' own names do: a browser folder or arguments of someone else's choosing would run
// their browser under our page.
constexpr std::string_view kCaselessPrefix = "WEBVIEW2_";

bool starts_caseless(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 4> kNames = {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_FORCE_SANDBOX",
                                                   "WEBKIT_EXEC_PATH", "WEBKIT_INJECTED_BUNDLE_PATH"};

}  // namespace

std::vector<std::string> engine_debug_variable_names(const platform::ProcessEnvironment& variables) {
  std::vector<std::string> names;
  for (std::string_view prefix : kPrefixes) {
    for (const auto& [name, value] : variables.with_prefix(prefix)) names.push_back(name);
  }
  for (std::string_view name : kNames) {
    if (variables.has(name)) names.emplace_back(name);
  }
  for (const auto& [name, value] : variables.with_prefix("")) {
    if (starts_caseless(name, kCaselessPrefix)) names.push_back(name);
  }
  return names;
}

Status remove_engine_debug_variables(platform::ProcessEnvironment& variables) {
  for (const std::string& name : engine_debug_variable_names(variables)) {
    if (!platform::remove_environment_variable(name)) return Error("не удалось убрать переменную окружения " + name);
    variables.unset(name);
  }
  return ok_status();
}

}  // namespace mirvel::shell
