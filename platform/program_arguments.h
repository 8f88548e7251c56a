#pragma once
// A program's own arguments as UTF-8, its name first. Windows hands main() its arguments in the
// ANSI code page, which garbles what it cannot hold (a Cyrillic request line), so there they are
// read again from the wide command line.

#include <string>
#include <vector>

namespace mirvel::platform {

std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace mirvel::platform
