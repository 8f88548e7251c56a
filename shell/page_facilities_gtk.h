#pragma once
// The opener and the file dialog of the GTK shell: the default browser through GIO, the file
// chooser of the desktop (a portal where there is one). Main thread only.

#include <memory>

#include "shell/page_calls.h"

namespace mirvel::shell {

// The windows handed to it are the GTK shell's own (GtkWindowHandle).
std::unique_ptr<PageFacilities> gtk_page_facilities();

}  // namespace mirvel::shell
