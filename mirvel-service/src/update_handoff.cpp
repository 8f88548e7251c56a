/*
 * Ties the pipe server's update hooks to the self-update functions; a failed preparation is
 * flattened from its error chain into one text.
 */
#include "service/update_handoff.h"

namespace mirvel::service {

UpdateHandoff service_update_handoff() {
  return UpdateHandoff{
      [](const pipe::UpdateRequest& request) -> std::variant<UpdateFlags, std::string> {
        auto flags = prepare_update(request);
        if (!flags) return flags.error().joined();
        return *flags;
      },
      [](bool service_changed, std::stop_token stop) { run_update(service_changed, stop); },
  };
}

}  // namespace mirvel::service
