/*
 * Runs each call of the body in a thread of its own and gathers the answers by index.
 */
#include <thread>

#include "platform/testing/run_at_once.h"

namespace mirvel::platform::testing {

std::vector<int> run_at_once(int count, const std::function<int(int)>& body) {
  std::vector<int> answers(static_cast<size_t>(count), -1);
  {
    // The jthreads join where this scope ends, so every answer is written before the return.
    std::vector<std::jthread> writers;
    for (int i = 0; i < count; ++i) writers.emplace_back([&, i] { answers[static_cast<size_t>(i)] = body(i); });
  }
  return answers;
}

}  // namespace mirvel::platform::testing
