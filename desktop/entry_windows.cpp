// A GUI-subsystem program built with -municode: Windows hands the arguments as UTF-16, and the
// platform reads them again from the command line as UTF-8.

#include "desktop/process_entry.h"
#include "platform/program_arguments.h"

int wmain(int, wchar_t**) { return mirvel::desktop::process_entry(mirvel::platform::program_arguments(0, nullptr)); }
