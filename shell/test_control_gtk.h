#pragma once
// The control socket's operations on the GTK shell (shell/test_control.h lists the requests).
// Only test builds hold them: the product's library leaves test_control_gtk.cpp out, and the
// shell starts the control in test builds only.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/page_calls.h"
#include "shell/shell.h"

namespace mirvel::shell {

class GtkWindowHandle;

// What the control operations read and drive in the GTK shell. Main thread only.
class GtkShellUnderTest {
public:
  virtual ~GtkShellUnderTest() = default;
  virtual App& app() = 0;
  // Nullptr when no window has that label.
  virtual GtkWindowHandle* gtk_window(std::string_view label) = 0;
  // Nullptr until the set-up step built the tray icon.
  virtual const TrayIconSettings* tray_settings() const = 0;
  // True once the shell stopped reloading a page that kept failing and told the person so.
  virtual bool page_given_up() const = 0;
  virtual bool ending() const = 0;
};

// Serves the control socket at `path` for `shell` until the process ends, and answers the page's
// facilities in place of `real`: the opener records each address and opens nothing, and the file
// dialog gives the answer a test set ("dialog-answer"), if any, in place of asking the person.
Result<std::unique_ptr<PageFacilities>> start_gtk_test_control(GtkShellUnderTest& shell, const std::string& path,
                                                               std::unique_ptr<PageFacilities> real);

}  // namespace mirvel::shell
