#include "service/service_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace mirvel::service {

void log_line(std::string_view line) {
  static std::mutex* mu = new std::mutex;  // immortal: detached threads log until the process ends
  std::string whole(line);
  whole += '\n';
  std::lock_guard<std::mutex> lock(*mu);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mirvel::service
