/*
 * Rights follow the effective user id, while this_user_id gives the real one.
 */
#include "platform/testing/runs_as_root.h"

#include <unistd.h>

namespace mirvel::platform::testing {

bool runs_as_root() { return ::geteuid() == 0; }

uint32_t this_user_id() { return ::getuid(); }

}  // namespace mirvel::platform::testing
