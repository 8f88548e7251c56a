#pragma once
// The Linux calls behind Processes, for the backend's own files: the facility forwards to them,
// and the service manager and the user session start their programs with spawn_detached, having
// no Env.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/processes.h"

namespace mirvel::platform {

Result<ChildProcess> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const SpawnOptions& options);

// Processes::spawn_detached; the exec's own errno, when the exec failed, is also stored in
// `failed_errno` when given.
Result<uint32_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const DetachedOptions& options, int* failed_errno = nullptr);

// Processes::shell_execute with `elevator` as the program that asks for elevation.
std::intptr_t shell_execute(const ShellExecuteRequest& request, const std::filesystem::path& elevator);

uint32_t current_process_id();
Result<std::vector<ProcessInfo>> process_snapshot(SnapshotDetail detail);
Result<OpenedProcess> open_process(uint32_t pid);
Result<ProcessUsage> process_usage(uint32_t pid);
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// On the X display `display` (":0"); none without one.
std::vector<TopLevelWindow> top_level_windows(const std::string& display);

}  // namespace mirvel::platform
