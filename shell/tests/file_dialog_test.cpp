// The file dialog's options as every engine reads them: the shared table, its reading.

#include "shell/file_dialog.h"

#include <gtest/gtest.h>

#include "shell/tests/file_dialog_cases.h"

namespace mirvel::shell {
namespace {

using testing::dialog_cases;
using testing::read_case;

TEST(FileDialogOptions, TheReaderKeepsWhatEveryEngineCanShow) {
  for (const auto& c : dialog_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_case(c), c.read);
    // The table names files for each filter the reader keeps.
    EXPECT_EQ(c.names.size(), c.read.filters.size());
  }
}

}  // namespace
}  // namespace mirvel::shell
