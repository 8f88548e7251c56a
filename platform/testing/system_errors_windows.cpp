/*
 * Answers with Win32 error constants, the numbering GetLastError uses, not errno's.
 */
#include <windows.h>

#include "platform/testing/system_errors.h"

namespace mirvel::platform::testing {

int not_a_folder_code() { return ERROR_DIRECTORY; }
int folder_in_the_way_code() { return ERROR_ACCESS_DENIED; }

}  // namespace mirvel::platform::testing
