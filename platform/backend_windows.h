#pragma once
// The Windows backend's facilities, for env_windows.cpp, which puts them together.

#include <memory>

#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/env.h"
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

namespace windows_backend {

std::unique_ptr<Paths> make_paths(const ProcessEnvironment& env);
// The environment of these facilities with `https` (env_windows.cpp).
std::unique_ptr<Env> make_env(const ProcessEnvironment& environment, std::unique_ptr<Https> https);
std::unique_ptr<Clock> make_clock();
std::unique_ptr<DataProtection> make_data_protection();
// The system's registry; under a relocated root (MIRVEL_ROOT) a tree of the current user's own
// named after the root. `paths` outlives it.
std::unique_ptr<Registry> make_registry(const Paths& paths, const ProcessEnvironment& env);
std::unique_ptr<Network> make_network();
std::unique_ptr<Https> make_https();
std::unique_ptr<Processes> make_processes();
// Carries the MIRVEL_ROOT of `env` into the users' environments.
std::unique_ptr<UserSession> make_user_session(const ProcessEnvironment& env);
// `paths` outlives it.
std::unique_ptr<Files> make_files(const Paths& paths);
std::unique_ptr<Pipes> make_pipes();
std::unique_ptr<ServiceManager> make_service_manager();
std::unique_ptr<ServiceControl> make_service_control();

}  // namespace windows_backend

}  // namespace mirvel::platform
