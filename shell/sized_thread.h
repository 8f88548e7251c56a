#pragma once
// A thread with a stack of a chosen size, for work that needs more than the default.

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace mirvel::shell {

// Runs `work` on a new thread named `name` (at most 15 bytes are kept) with `stack_bytes` of
// stack and waits for it to end. Fails, with the system's description, only when the thread
// cannot be created; `work` then never runs.
Status run_on_sized_thread(const std::string& name, size_t stack_bytes, std::function<void()> work);

}  // namespace mirvel::shell
