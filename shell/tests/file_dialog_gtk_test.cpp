// The file dialog's filters as GTK's chooser holds them, on the shared table of options: each
// filter shows and hides the same files as the Windows dialog's.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "shell/page_facilities_gtk.h"
#include "shell/tests/file_dialog_cases.h"

namespace mirvel::shell {
namespace {

using testing::dialog_cases;
using testing::read_case;

bool shows(GtkFileFilter* filter, const std::string& name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name.c_str();
  return gtk_file_filter_filter(filter, &info);
}

TEST(FileDialogGtk, EachFilterShowsTheTablesFiles) {
  for (const auto& c : dialog_cases()) {
    SCOPED_TRACE(c.what);
    const FileDialogOptions options = read_case(c);
    ASSERT_EQ(options.filters.size(), c.names.size());
    for (size_t i = 0; i < options.filters.size(); ++i) {
      GtkFileFilter* filter = gtk_file_filter_of(options.filters[i]);
      g_object_ref_sink(filter);
      EXPECT_STREQ(gtk_file_filter_get_name(filter), options.filters[i].name.c_str());
      for (const std::string& name : c.names[i].shown) EXPECT_TRUE(shows(filter, name)) << name;
      for (const std::string& name : c.names[i].hidden) EXPECT_FALSE(shows(filter, name)) << name;
      g_object_unref(filter);
    }
  }
}

TEST(FileDialogGtk, EachLetterIsMatchedInBothCases) {
  EXPECT_EQ(gtk_file_patterns({"Программы", {"Exe", "7z", "x_y-1"}}),
            (std::vector<std::string>{"*.[eE][xX][eE]", "*.7[zZ]", "*.[xX]_[yY]-1"}));
}

}  // namespace
}  // namespace mirvel::shell
