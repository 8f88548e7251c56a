#pragma once
// The registry that a relocated root (MIRVEL_ROOT) made, removed at a test's end. On Linux it is
// files under the root, which go with it; on Windows a tree of the current user's keys.

#include "platform/paths.h"

namespace mirvel::platform::testing {

void remove_relocated_registry(const Paths& paths);

}  // namespace mirvel::platform::testing
