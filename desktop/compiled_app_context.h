#pragma once
// The compiled-in application context: package information, the settings of window "main",
// the page's content policy, the default window icon, the embedded page. Reads no file, no
// registry value and no environment variable.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.h"
#include "shell/app_context.h"

namespace mirvel::desktop {

// The 16-pixel picture of icons/icon.ico as RGBA, made at build time; empty when a build has
// no icon.
std::span<const uint8_t> default_icon_rgba();

// The settings of the program's one window.
shell::WindowSettings main_window_settings();

// Fails only when one of the fixed texts does not parse (a fault of the program).
Result<shell::AppContext> build_app_context(const shell::PageAssetTable& assets);

// "0.1.20" as a semantic version; nullopt when the text is not one.
std::optional<shell::SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace mirvel::desktop
