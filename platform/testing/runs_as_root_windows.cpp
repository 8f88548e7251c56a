#include "platform/current_process.h"
#include "platform/testing/runs_as_root.h"

namespace mirvel::platform::testing {

// The machine's own account here is LocalSystem, which the service runs as.
bool runs_as_root() { return runs_as_system_account(); }

}  // namespace mirvel::platform::testing
