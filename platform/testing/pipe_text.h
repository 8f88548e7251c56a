#pragma once
// What a child wrote into a pipe, for tests that collect a child's output.

#include <string>

#include "platform/pipe_ends.h"

namespace mirvel::platform::testing {

// Reads `in` until its writers have all closed it (or a read fails) and answers what came.
std::string read_to_end(PipeReadEnd& in);

}  // namespace mirvel::platform::testing
