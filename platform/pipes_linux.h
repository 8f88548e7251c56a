#pragma once
// The Linux backend's own parts of the pipe, put together into its Pipes in pipe_server_linux.cpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/pipes.h"

namespace mirvel::platform::linux_backend {

// Whether `uid` is a person's account: Debian gives them 1000..60000 (login.defs UID_MIN and
// UID_MAX); system accounts, nobody (65534) and systemd's dynamic users lie outside.
bool is_signed_in_uid(uint32_t uid);

// The account of a peer running as `peer_uid`, for a service running as `own_uid`.
PipePeerAccount pipe_peer_account(uint32_t peer_uid, uint32_t own_uid);

PipeDial dial_pipe(const std::filesystem::path& path);

Result<std::string> pipe_exchange(const std::filesystem::path& path, std::string_view request,
                                  std::chrono::milliseconds timeout, const PipeServerCheck& check);

}  // namespace mirvel::platform::linux_backend
