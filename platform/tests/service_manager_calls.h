#pragma once
// What the service manager's tests share: the name and rights of the service they make, and the
// Win32 code of a failed call, which is what they compare.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "platform/service_manager.h"

namespace mirvel::platform::scm_calls {

inline constexpr const char* kName = "ScmTestService";
inline constexpr uint32_t kAll = scm::kServiceStart | scm::kServiceStop | scm::kServiceQueryStatus |
                                 scm::kServiceChangeConfig | scm::kServiceInterrogate |
                                 scm::kServicePauseContinue | scm::kServiceDelete;

// "ok", or the Win32 code of a failed call.
template <typename T>
std::string code(const Result<T>& r) {
  if (r) return "ok";
  const std::string text = r.error().joined();
  auto at = text.rfind("(os error ");
  return at == std::string::npos ? text : text.substr(at + 10, text.size() - at - 11);
}

}  // namespace mirvel::platform::scm_calls
