/*
 * Answers with errno constants, the numbers Linux system calls fail with.
 */
#include <cerrno>

#include "platform/testing/system_errors.h"

namespace mirvel::platform::testing {

int not_a_folder_code() { return ENOTDIR; }
int folder_in_the_way_code() { return EISDIR; }

}  // namespace mirvel::platform::testing
