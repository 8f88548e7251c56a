#pragma once
// The opener and the file dialog of the GTK shell: the default browser through GIO, the file
// chooser of the desktop (a portal where there is one). Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/file_dialog.h"
#include "shell/page_calls.h"

namespace mirvel::shell {

// The windows handed to it are the GTK shell's own (GtkWindowHandle).
std::unique_ptr<PageFacilities> gtk_page_facilities();

// The chooser's patterns of `filter`: one an extension, each letter in both cases ("*.[eE][xX][eE]"),
// since GTK compares patterns case by case and Windows compares extensions without case.
std::vector<std::string> gtk_file_patterns(const FileFilter& filter);

// `filter` as the chooser's filter, a floating reference the chooser takes.
GtkFileFilter* gtk_file_filter_of(const FileFilter& filter);

}  // namespace mirvel::shell
