#include "shell/shell.h"

namespace mirvel::shell {

std::unique_ptr<ShellBackend> system_shell_backend() { return gtk_shell_backend(); }

// The dynamic linker's search is fixed by the program file and the system's configuration.
void restrict_library_search() {}

}  // namespace mirvel::shell
