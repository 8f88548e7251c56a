/*
 * Passes count and body straight to run_in_children and returns its answers unchanged.
 */
#include "platform/testing/forked_children.h"
#include "platform/testing/run_at_once.h"

namespace mirvel::platform::testing {

std::vector<int> run_at_once(int count, const std::function<int(int)>& body) { return run_in_children(count, body); }

}  // namespace mirvel::platform::testing
