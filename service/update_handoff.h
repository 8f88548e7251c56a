#pragma once
// What the pipe server hands an accepted update request to: the self-update's check and swap of
// both executables, and the body of the thread that finishes it. Replaceable in tests.

#include <functional>
#include <stop_token>

#include "core/pipe_request.h"
#include "core/result.h"
#include "platform/env.h"
#include "service/self_update.h"

namespace mirvel::service {

struct UpdateHandoff {
  // Checks the named files and swaps the changed ones in: which executables changed, or why not
  // (a plain text, without a chain, as the peer is told it).
  std::function<Result<UpdateFlags>(const pipe::UpdateRequest&)> swap_in_update;
  // Finishes an accepted update; runs on a thread of its own until done or `stop`.
  std::function<void(bool service_changed, std::stop_token stop)> run_update;
};

// The self-update of this service's install folder, as env names it.
UpdateHandoff service_update_handoff(platform::Env& env);

}  // namespace mirvel::service
