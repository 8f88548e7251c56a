#pragma once
// The desktop program's entry behind the system's own (main, wmain): its arguments as UTF-8,
// its name first. Returns only for --version; otherwise the process ends inside.

#include <string>
#include <vector>

namespace mirvel::desktop {

int process_entry(const std::vector<std::string>& arguments);

}  // namespace mirvel::desktop
