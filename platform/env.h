#pragma once
// The operating system as the programs see it: one object per process, made at the program's
// entry and handed down, with one interface per facility. This machine's comes from
// make_system_env() (env_linux.cpp, env_windows.cpp); tests wrap it and put fakes in place of
// single facilities (EnvWrapper). Every call of the programs that changes something outside the
// process goes through it; platform/README.md has the map of the facilities and that rule.
// Thread-safe: every facility may be used from any thread.

#include <memory>

#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/https.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/pipes.h"
#include "platform/process_environment.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/user_session.h"

namespace mirvel::platform {

class Env {
public:
  virtual ~Env() = default;

  // The registry and its change notifications.
  virtual Registry& registry() = 0;
  virtual DataProtection& data_protection() = 0;
  // Where the programs keep their files, as the environment read at the entry says.
  virtual const Paths& paths() = 0;
  // Files, logs and private folders.
  virtual Files& files() = 0;
  // The service's local pipe: its server, the desktop's client, the raw call.
  virtual Pipes& pipes() = 0;
  // Child processes, pipes, detached programs, the shell's start, and the machine's processes.
  virtual Processes& processes() = 0;
  // Now, local time and the program's pauses.
  virtual Clock& clock() = 0;
  // Name resolution and TCP probes.
  virtual Network& network() = 0;
  // GETs of https URLs through the system's HTTP client.
  virtual Https& https() = 0;
  // The service manager: its own side, and the side of the service it started.
  virtual ServiceManager& service_manager() = 0;
  virtual ServiceControl& service_control() = 0;
  // The person signed in at the machine, and programs started as them.
  virtual UserSession& user_session() = 0;
};

// Hands every facility on to another environment; a subclass replaces the ones it fakes.
class EnvWrapper : public Env {
public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  Registry& registry() override { return target_.registry(); }
  DataProtection& data_protection() override { return target_.data_protection(); }
  const Paths& paths() override { return target_.paths(); }
  Files& files() override { return target_.files(); }
  Pipes& pipes() override { return target_.pipes(); }
  Processes& processes() override { return target_.processes(); }
  Clock& clock() override { return target_.clock(); }
  Network& network() override { return target_.network(); }
  Https& https() override { return target_.https(); }
  ServiceManager& service_manager() override { return target_.service_manager(); }
  ServiceControl& service_control() override { return target_.service_control(); }
  UserSession& user_session() override { return target_.user_session(); }

private:
  Env& target_;
};

// This machine's environment, over the process environment the program read at its entry.
// Never fails; a facility that cannot work answers its own errors.
std::unique_ptr<Env> make_system_env(const ProcessEnvironment& environment);

// The same without an HTTPS client, for a program that makes no HTTPS request (the service): its
// https() refuses every request, and nothing of the system's HTTPS client (libcurl and what it
// loads, WinHTTP) is linked into such a program or loaded. make_system_env lives in a file of
// its own (env_https_*.cpp) so that a program calling only this one leaves it out.
std::unique_ptr<Env> make_system_env_without_https(const ProcessEnvironment& environment);

}  // namespace mirvel::platform
