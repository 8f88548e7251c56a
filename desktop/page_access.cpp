/*
 * Builds the list of shell operations that the page in window "main" may call. Operations without
 * an address limit carry no scope; the HTTP and opener operations carry a scope number that points
 * to an entry in list.scopes holding the allowed URL pattern. An entry and its scope are therefore
 * added together, and their numbers must agree.
 */
#include "desktop/page_access.h"

#include <array>

namespace mirvel::desktop {
namespace {

// The default operations of the shell's nine core facilities, in the shell's own names.
constexpr std::array<std::string_view, 92> kCoreDefaults = {
    // application (8)
    "shell:app.bundleType", "shell:app.identifier", "shell:app.name", "shell:app.version", "shell:app.shellVersion",
    "shell:app.supportsMultipleWindows", "shell:app.listen", "shell:app.unlisten",
    // events (4)
    "shell:event.emit", "shell:event.emitTo", "shell:event.listen", "shell:event.unlisten",
    // images (5)
    "shell:image.fromBytes", "shell:image.fromPath", "shell:image.new", "shell:image.rgba", "shell:image.size",
    // menus (22)
    "shell:menu.new", "shell:menu.append", "shell:menu.prepend", "shell:menu.insert", "shell:menu.remove",
    "shell:menu.removeAt", "shell:menu.items", "shell:menu.get", "shell:menu.popup", "shell:menu.createDefault",
    "shell:menu.setAsAppMenu", "shell:menu.setAsWindowMenu", "shell:menu.setAsSystemMenu", "shell:menu.text",
    "shell:menu.setText", "shell:menu.isEnabled", "shell:menu.setEnabled", "shell:menu.setAccelerator",
    "shell:menu.isChecked", "shell:menu.setChecked", "shell:menu.setIcon", "shell:menu.newItem",
    // paths (8)
    "shell:path.basename", "shell:path.dirname", "shell:path.extname", "shell:path.isAbsolute", "shell:path.join",
    "shell:path.normalize", "shell:path.resolve", "shell:path.resolveDirectory",
    // resources (1)
    "shell:resources.close",
    // tray (12)
    "shell:tray.new", "shell:tray.getById", "shell:tray.removeById", "shell:tray.setIcon",
    "shell:tray.setIconAsTemplate", "shell:tray.setMenu", "shell:tray.setTooltip", "shell:tray.setTitle",
    "shell:tray.setVisible", "shell:tray.setShowMenuOnLeftClick", "shell:tray.setTempDirPath", "shell:tray.remove",
    // web views (4)
    "shell:webview.all", "shell:webview.position", "shell:webview.size", "shell:webview.toggleDevtools",
    // windows: queries and the internal toggle of maximisation (28)
    "shell:window.all", "shell:window.scaleFactor", "shell:window.innerPosition", "shell:window.outerPosition",
    "shell:window.innerSize", "shell:window.outerSize", "shell:window.isFullscreen", "shell:window.isMinimized",
    "shell:window.isMaximized", "shell:window.isFocused", "shell:window.isDecorated", "shell:window.isResizable",
    "shell:window.isMaximizable", "shell:window.isMinimizable", "shell:window.isClosable", "shell:window.isVisible",
    "shell:window.isEnabled", "shell:window.isAlwaysOnTop", "shell:window.title", "shell:window.theme",
    "shell:window.currentMonitor", "shell:window.primaryMonitor", "shell:window.availableMonitors",
    "shell:window.monitorFromPoint", "shell:window.cursorPosition", "shell:window.platformHandle",
    "shell:window.platformDisplay", "shell:window.internalToggleMaximize",
};

// Each name here gets a scope of its own in page_access_list, so the length of this array decides
// which scope numbers are taken: five names use 1 to 5.
constexpr std::array<std::string_view, 5> kHttp = {"shell:http.open", "shell:http.cancel", "shell:http.send",
                                                   "shell:http.read", "shell:http.drop"};

}  // namespace

shell::PageAccessList page_access_list(std::string_view api_host) {
  shell::PageAccessList list;
  // The declared array size has to equal the number of names. One name too many does not compile,
  // but one too few leaves an empty string_view at the end, which this loop would add as an
  // operation with an empty name.
  for (std::string_view op : kCoreDefaults) list.allowed.push_back({std::string(op), true, {"main"}, std::nullopt});
  list.allowed.push_back({"shell:dialog.open", true, {"main"}, std::nullopt});
  std::string api_pattern = "https://" + std::string(api_host) + "/*";
  int scope = 1;
  for (std::string_view op : kHttp) {
    // The number in the allowed entry and the one in the scope entry come from the same variable
    // and must stay equal, as the number is the only link between the two. All five scopes hold
    // the same pattern.
    list.allowed.push_back({std::string(op), true, {"main"}, scope});
    list.scopes.push_back({scope, {api_pattern}, {}});
    ++scope;
  }
  // 6 is the first number after the five HTTP scopes. Adding a name to kHttp would make the loop
  // use 6 as well, so this number, here and in the next line, has to move with it.
  list.allowed.push_back({"shell:opener.openUrl", true, {"main"}, 6});
  list.scopes.push_back({6, {"https://*"}, {}});
  return list;
}

}  // namespace mirvel::desktop
