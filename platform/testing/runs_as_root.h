#pragma once
// Whether the tests run with the administrator's rights (root here), which the real service
// manager and a switch of user need.

#include <cstdint>

namespace mirvel::platform::testing {

bool runs_as_root();

// The user id the tests run as, as the session records of the system name users.
uint32_t this_user_id();

}  // namespace mirvel::platform::testing
