#pragma once
// The application context the shell is built with: fixed when the program is built, assembled
// once at start and read-only afterwards, so any thread may read it without locks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/access_list.h"
#include "shell/page_assets.h"

namespace mirvel::shell {

struct SemanticVersion {
  uint32_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowSettings {
  std::string label;
  std::string start_page;  // a key of the embedded page, without the leading "/"
  std::string title;
  double width = 800, height = 600;  // the content area, logical pixels
  bool centred = false;
  bool resizable = true, maximisable = true, minimisable = true, closable = true;
  bool decorations = true, shadow = true, transparent = false;
  Rgba background;
  bool dark_theme = false;
  bool visible = true, focused = true, focusable = true;
  bool taskbar = true;
  bool drag_and_drop = true;
  bool private_browsing = false;
  bool scripts = true;
  bool zoom_keys = false;
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string security_policy;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dir;
};

// Four bytes a pixel, red, green, blue, alpha; rows top down.
struct Icon {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;
};

struct AppContext {
  PackageInfo package;
  AppSettings app;
  BuildSettings build;
  std::optional<Icon> default_icon;
  const PageAssetTable* assets = nullptr;
  PageAccessList access;
};

}  // namespace mirvel::shell
