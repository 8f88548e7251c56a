#pragma once
// How the pipe server here maps a peer's account onto the trustees of a PipeAccessRule.

#include <cstdint>

#include "platform/pipe_server.h"

namespace mirvel::platform {

// Whether `uid` is a person's account: Debian gives them 1000..60000 (login.defs UID_MIN and
// UID_MAX); system accounts, nobody (65534) and systemd's dynamic users lie outside.
bool is_signed_in_uid(uint32_t uid);

// Whether a peer running as `peer_uid` may use the pipe of a service running as `own_uid`: it
// needs both read and write access.
bool pipe_access_allows(const PipeAccessRule& rule, uint32_t peer_uid, uint32_t own_uid);

}  // namespace mirvel::platform
