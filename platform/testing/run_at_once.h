#pragma once
// Many writers at once for the tests of files that several programs share: `count` of them each
// run `body(index)` and answer 0 for success. Linux runs each in a forked child (which exits
// without the parent's clean-up); Windows, until the test library starts child processes there,
// in threads of this process, each with handles of its own, which the system's sharing and
// locking rules treat as it treats other processes'. Gives the answers in index order (-1 for a
// child that did not exit normally).

#include <functional>
#include <vector>

namespace mirvel::platform::testing {

std::vector<int> run_at_once(int count, const std::function<int(int)>& body);

}  // namespace mirvel::platform::testing
