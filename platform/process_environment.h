#pragma once
// The process's environment variables, read once at the program's entry and handed down, so no
// facility reads them again behind its caller's back. A plain value: tests build their own.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvel::platform {

class ProcessEnvironment {
public:
  // No variables at all.
  ProcessEnvironment() = default;

  // This process's variables as they are now. Call at the program's entry, before any thread.
  static ProcessEnvironment of_this_process();

  // The value, or "" when the variable is not set (an empty one reads the same).
  std::string value(std::string_view name) const;
  // Whether the variable is set, also when to an empty value.
  bool has(std::string_view name) const;

  // Every variable whose name starts with `prefix`, by name.
  std::vector<std::pair<std::string, std::string>> with_prefix(std::string_view prefix) const;

  ProcessEnvironment& set(std::string_view name, std::string_view value);
  ProcessEnvironment& unset(std::string_view name);

private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace mirvel::platform
