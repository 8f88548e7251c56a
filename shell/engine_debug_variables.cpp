#include "shell/engine_debug_variables.h"

#include <array>
#include <string_view>

#include "platform/current_process.h"

namespace mirvel::shell {

namespace {

constexpr std::array<std::string_view, 3> kPrefixes = {"WEBKIT_INSPECTOR", "JSC_", "WEBKIT_AUTOMATION"};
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
