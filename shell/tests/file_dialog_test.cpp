// The file dialog's options as every engine reads them: the shared table, its reading.

#include "shell/file_dialog.h"

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "shell/tests/file_dialog_cases.h"

namespace mirvel::shell {
namespace {

using testing::dialog_cases;

TEST(FileDialogOptions, TheReaderKeepsWhatEveryEngineCanShow) {
  for (const auto& c : dialog_cases()) {
    SCOPED_TRACE(c.what);
    auto parsed = json::parse(c.options);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(read_file_dialog_options(parsed.value().root()), c.read);
    // The table names files for each filter the reader keeps.
    EXPECT_EQ(c.names.size(), c.read.filters.size());
  }
}

}  // namespace
}  // namespace mirvel::shell
