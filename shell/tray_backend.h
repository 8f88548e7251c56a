#pragma once
// The tray icon behind App::build_tray. On Linux it is a StatusNotifier item
// (libayatana-appindicator), which shows the menu on every click and reports no pointer
// events: only menu choices reach the program. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace mirvel::shell {

class TrayBackend {
public:
  virtual ~TrayBackend() = default;
  // Shows the icon with its menu; `on_menu` gets the chosen item's id.
  virtual Status build(const TrayIconSettings& settings, std::function<void(const std::string&)> on_menu) = 0;
  // Removes the icon and the picture it was shown from.
  virtual void remove() = 0;
};

// The icon's picture is written into `folder`, which is made private (0700) first.
std::unique_ptr<TrayBackend> appindicator_tray(const std::string& folder);

}  // namespace mirvel::shell
