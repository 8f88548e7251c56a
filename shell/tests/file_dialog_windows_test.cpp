// The file dialog's filters as the Windows dialog holds them (COMDLG_FILTERSPEC), on the shared
// table of options: each filter shows and hides the same files as GTK's chooser's, matched by
// the shell's own pattern rule.

#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include "platform/wide_text_windows.h"
#include "shell/page_facilities_windows.h"
#include "shell/tests/file_dialog_cases.h"

namespace mirvel::shell {
namespace {

using testing::dialog_cases;
using testing::read_case;

TEST(FileDialogWindows, EachFilterShowsTheTablesFiles) {
  for (const auto& c : dialog_cases()) {
    SCOPED_TRACE(c.what);
    const std::vector<WindowsFileType> types = windows_file_types(read_case(c));
    ASSERT_EQ(types.size(), c.names.size());
    for (size_t i = 0; i < types.size(); ++i) {
      EXPECT_EQ(platform::utf8_text(types[i].name), c.read.filters[i].name);
      auto shows = [&](const std::string& name) {
        return ::PathMatchSpecW(platform::wide_text(name).c_str(), types[i].patterns.c_str()) != FALSE;
      };
      for (const std::string& name : c.names[i].shown) EXPECT_TRUE(shows(name)) << name;
      for (const std::string& name : c.names[i].hidden) EXPECT_FALSE(shows(name)) << name;
    }
  }
}

TEST(FileDialogWindows, ExtensionsJoinIntoOnePatternList) {
  EXPECT_EQ(windows_file_types({"", {{"Программы", {"exe", "Com"}}, {"", {"bat"}}}}),
            (std::vector<WindowsFileType>{{L"Программы", L"*.exe;*.Com"}, {L"", L"*.bat"}}));
}

}  // namespace
}  // namespace mirvel::shell
