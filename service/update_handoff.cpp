/*
 * Binds the two steps of a self-update to one Env, which both callbacks hold by reference, so it
 * must outlive the handoff and its copies.
 */
#include "service/update_handoff.h"

namespace mirvel::service {

UpdateHandoff service_update_handoff(platform::Env& env) {
  return UpdateHandoff{
      [&env](const pipe::UpdateRequest& request) { return swap_in_update(env, request); },
      [&env](bool service_changed, std::stop_token stop) { run_update(env, service_changed, stop); },
  };
}

}  // namespace mirvel::service
