#pragma once
// What the pipe server hands an accepted update request to: the self-update's preparation and
// the body of the thread that finishes it. Replaceable in tests.

#include <functional>
#include <stop_token>
#include <string>
#include <variant>

#include "core/pipe_request.h"
#include "platform/env.h"
#include "service/self_update.h"

namespace mirvel::service {

struct UpdateHandoff {
  // Checks and installs the named files: which executables changed, or a failure text.
  std::function<std::variant<UpdateFlags, std::string>(const pipe::UpdateRequest&)> prepare_update;
  // Finishes an accepted update; runs on a thread of its own until done or `stop`.
  std::function<void(bool service_changed, std::stop_token stop)> run_update;
};

// The self-update of this service's install folder, as env names it.
UpdateHandoff service_update_handoff(platform::Env& env);

}  // namespace mirvel::service
