#pragma once
// The Linux backend's facilities, for env_linux.cpp, which puts them together.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/process_environment.h"
#include "platform/registry.h"

namespace mirvel::platform {

namespace linux_backend {

std::unique_ptr<Paths> make_paths(const ProcessEnvironment& env);
// Both keep their files where `paths` says; `paths` outlives them.
std::unique_ptr<Registry> make_registry(const Paths& paths);
std::unique_ptr<DataProtection> make_data_protection(const Paths& paths);
std::unique_ptr<Files> make_files();

std::unique_ptr<Pipes> make_pipes();
// `elevator` asks for elevation in shell_execute's "runas"; tests give their own.
std::unique_ptr<Processes> make_processes(std::filesystem::path elevator = "/usr/bin/pkexec");
std::unique_ptr<Clock> make_clock();

std::unique_ptr<Network> make_network();

}  // namespace linux_backend

// For the Linux facilities that are not reached through the Env yet: Paths::machine_path and
// Paths::temp_dir as the process's environment names them at the moment of the call.
std::filesystem::path machine_path(std::string_view absolute);
std::filesystem::path temp_dir();

}  // namespace mirvel::platform
