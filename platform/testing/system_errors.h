#pragma once
// The system's own codes for the few failures that have no ErrorKind, for tests that check a
// backend answers the system's exact error.

namespace mirvel::platform::testing {

// A file where a folder is wanted (ENOTDIR; Windows: ERROR_DIRECTORY).
int not_a_folder_code();
// A folder with content where a file is to be renamed (EISDIR; Windows: ERROR_ACCESS_DENIED).
int folder_in_the_way_code();

}  // namespace mirvel::platform::testing
