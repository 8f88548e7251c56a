// Talks to the service manager from the command line, since the service itself has no stop verb.
//   scm-control query NAME | start NAME | stop NAME | interrogate NAME | delete NAME
//   scm-control control NAME CODE   (Linux: any control code, delivered as it is)
// Prints "state=N pid=N accepted=N" for query, stop and interrogate; exits 1 with the error.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/process_environment.h"
#include "platform/service_manager.h"
#ifndef _WIN32
#include "platform/service_control_linux.h"
#endif

using namespace mirvel;
using namespace mirvel::platform;

namespace {

int fail(const Error& e) {
  std::fputs(e.report().c_str(), stderr);
  return 1;
}

void print(const ServiceStatusProcess& s) {
  std::printf("state=%u pid=%u accepted=%u\n", s.current_state, s.process_id, s.controls_accepted);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: scm-control query|start|stop|interrogate|delete NAME | control NAME CODE\n", stderr);
    return 2;
  }
  std::unique_ptr<Env> env = make_system_env(ProcessEnvironment::of_this_process());
  std::string verb = argv[1];
  std::string name = argv[2];
#ifndef _WIN32
  // Windows' own manager delivers only the controls a service accepts.
  if (verb == "control") {
    if (argc < 4) return 2;
    auto answer = send_raw_control(env->paths(), name, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    if (!answer) return fail(answer.error());
    std::printf("answer=%u\n", *answer);
    return 0;
  }
#endif
  ServiceManager& scm = env->service_manager();
  auto manager = scm.open_manager(scm::kManagerConnect);
  if (!manager) return fail(manager.error());
  uint32_t access = scm::kServiceQueryStatus | scm::kServiceStart | scm::kServiceStop |
                    scm::kServiceInterrogate | scm::kServiceDelete;
  if (verb == "query") access = scm::kServiceQueryStatus;
  auto service = scm.open_service(*manager, name, access);
  if (!service) return fail(service.error());
  if (verb == "query") {
    auto s = scm.query_status(*service);
    if (!s) return fail(s.error());
    print(*s);
  } else if (verb == "start") {
    auto s = scm.start_service(*service);
    if (!s) return fail(s.error());
  } else if (verb == "stop" || verb == "interrogate") {
    auto s = scm.control_service(*service, verb == "stop" ? scm::kControlStop
                                                           : scm::kControlInterrogate);
    if (!s) return fail(s.error());
    print(*s);
  } else if (verb == "delete") {
    auto s = scm.delete_service(*service);
    if (!s) return fail(s.error());
  } else {
    std::fprintf(stderr, "unknown verb: %s\n", verb.c_str());
    return 2;
  }
  return 0;
}
