#pragma once
// The Linux backend's facilities, for env_linux.cpp, which puts them together.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/https.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/process_environment.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/user_session.h"

namespace mirvel::platform {

namespace linux_backend {

std::unique_ptr<Paths> make_paths(const ProcessEnvironment& env);
// The environment of these facilities with `https` (env_linux.cpp).
std::unique_ptr<Env> make_env(const ProcessEnvironment& environment, std::unique_ptr<Https> https);
// Both keep their files where `paths` says; `paths` outlives them.
std::unique_ptr<Registry> make_registry(const Paths& paths);
std::unique_ptr<DataProtection> make_data_protection(const Paths& paths);
std::unique_ptr<Files> make_files(const Paths& paths);

// Keep their database and control sockets where `paths` says; the manager records the MIRVEL_
// variables of `environment` for the services it starts, and the service side learns from it
// whether the manager started this process. `paths` outlives them.
std::unique_ptr<ServiceManager> make_service_manager(const Paths& paths, const ProcessEnvironment& environment);
std::unique_ptr<ServiceControl> make_service_control(const Paths& paths, const ProcessEnvironment& environment);

// Reads the session records where `paths` says and carries the MIRVEL_ROOT of `environment`
// into the users' environments; `paths` outlives it.
std::unique_ptr<UserSession> make_user_session(const Paths& paths, const ProcessEnvironment& environment);

std::unique_ptr<Pipes> make_pipes();
// The window list is on the X display that DISPLAY names in `environment`; `elevator` asks for
// elevation in shell_execute's "runas", and tests give their own.
std::unique_ptr<Processes> make_processes(const ProcessEnvironment& environment,
                                          std::filesystem::path elevator = "/usr/bin/pkexec");
std::unique_ptr<Clock> make_clock();

std::unique_ptr<Network> make_network();
std::unique_ptr<Https> make_https();

}  // namespace linux_backend

}  // namespace mirvel::platform
