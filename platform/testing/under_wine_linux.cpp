/*
 * Answers a constant false, as a Linux build never uses wine.
 */
#include "platform/testing/under_wine.h"

namespace mirvel::platform::testing {

bool runs_under_wine() { return false; }

}  // namespace mirvel::platform::testing
