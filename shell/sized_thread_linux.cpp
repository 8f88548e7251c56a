/*
 * Starts a POSIX thread with the requested stack size, hands it the name and the work through a
 * struct on the caller's stack, and blocks until the work has returned.
 */
#include "shell/sized_thread.h"

#include <pthread.h>

#include <cstring>

namespace mirvel::shell {
namespace {

struct Start {
  std::string name;
  std::function<void()> work;
};

void* run(void* arg) {
  auto* start = static_cast<Start*>(arg);
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->work();
  return nullptr;
}

}  // namespace

Status run_on_sized_thread(const std::string& name, size_t stack_bytes, std::function<void()> work) {
  Start start{name, std::move(work)};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(std::strerror(rc) + std::string(" (os error ") + std::to_string(rc) + ")");
  // `run` reads `start` from this frame, so returning before the join would leave it dangling.
  pthread_join(thread, nullptr);
  return ok_status();
}

}  // namespace mirvel::shell
