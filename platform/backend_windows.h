#pragma once
// The Windows backend's facilities, for env_windows.cpp, which puts them together.

#include <memory>

#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/process_environment.h"

namespace mirvel::platform {

namespace windows_backend {

std::unique_ptr<Paths> make_paths(const ProcessEnvironment& env);
std::unique_ptr<Clock> make_clock();
std::unique_ptr<DataProtection> make_data_protection();
std::unique_ptr<Network> make_network();

}  // namespace windows_backend

}  // namespace mirvel::platform
