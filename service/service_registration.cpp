/*
 * Builds what the service manager is told about the service, with the executable's path turned
 * into a command line.
 */
#include "service/service_registration.h"

#include "platform/path_text.h"

namespace mirvel::service {

std::string quote_command_line(std::string_view path) {
  bool needs_quotes = path.empty() || path.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needs_quotes) return std::string(path);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they must be doubled.
  size_t backslashes = 0;
  for (char c : path) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a double quote comes out as 1 * 2 + 1 = 3 backslashes, then the
      // quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

Result<ServiceInfo> service_info(const Result<std::filesystem::path>& exe) {
  if (!exe) return Error(exe.error()).context("не удалось определить путь службы");
  ServiceInfo info;
  auto& r = info.registration;
  r.name = kServiceName;
  r.display_name = kServiceDisplayName;
  r.service_type = platform::scm::kOwnProcessType;
  r.start_type = platform::scm::kAutoStart;
  r.error_control = platform::scm::kErrorControlNormal;
  r.binary_path = quote_command_line(platform::path_text(*exe));
  info.description = kServiceDescription;
  return info;
}

}  // namespace mirvel::service
