#pragma once
// What the pipe server hands an accepted update request to: the self-update's preparation and
// the body of the thread that finishes it.

#include <functional>
#include <string>
#include <variant>

#include "pipe_request.h"

namespace mirvel::service {

struct UpdateChanges {
  bool desktop_changed = false;
  bool service_changed = false;
};

struct UpdateHandoff {
  // Checks and installs the named files: which executables changed, or a failure text.
  std::function<std::variant<UpdateChanges, std::string>(const pipe::UpdateRequest&)> prepare_update;
  // Finishes an accepted update on a thread of its own.
  std::function<void(bool service_changed)> run_update;
};

// Until the self-update is in place: every update fails with a plain text, touching nothing.
UpdateHandoff update_handoff_unavailable();

}  // namespace mirvel::service
