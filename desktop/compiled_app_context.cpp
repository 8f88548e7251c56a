/*
 * Turns fixed values into the context the shell starts with. build_app_context parses the version
 * and checks the development address before it fills anything, so a bad constant gives an Error,
 * not a half-filled context. It then adds the window settings, security policy, icon and page
 * access list. The result points at the caller's asset table, which must outlive it.
 */
#include "desktop/compiled_app_context.h"

#include <charconv>

#include "desktop/app_info.h"
#include "desktop/page_access.h"

namespace mirvel::desktop {
namespace {

constexpr std::string_view kDevUrl = "http://localhost:5183/";
constexpr std::string_view kSecurityPolicy = app_info::SECURITY_POLICY;
// A policy of any other length stops the build, so an edit to its text must update this count too.
static_assert(kSecurityPolicy.size() == 229);

bool parse_dev_url(std::string_view url) {
  constexpr std::string_view prefix = "http://localhost:";
  // The prefix test comes first, so back() is never called on an empty url.
  if (url.substr(0, prefix.size()) != prefix || url.back() != '/') return false;
  std::string_view port = url.substr(prefix.size(), url.size() - prefix.size() - 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole port text: 5183 passes, while 5183x, an empty port, 0 and
  // 65536 are refused.
  return ec == std::errc() && end == port.data() + port.size() && value > 0 && value < 65536;
}

}  // namespace

std::optional<shell::SemanticVersion> parse_semantic_version(std::string_view text) {
  shell::SemanticVersion v;
  uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // A lone 0 is a valid part but a leading zero is not: 0.1.20 parses, 0.01.20 gives nullopt. A
    // part with no digits or above 32 bits fails in from_chars below.
    if (p == end || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;  // pre-release and build parts are not used here
  return v;
}

shell::WindowSettings main_window_settings() {
  shell::WindowSettings w;
  w.label = "main";
  w.start_page = "index.html";
  w.title = std::string(app_info::PRODUCT_NAME);
  w.width = 736.0;
  w.height = 736.0;
  w.centred = true;
  w.resizable = false;
  w.maximisable = false;
  w.minimisable = true;
  w.closable = true;
  w.decorations = true;
  w.shadow = true;
  w.transparent = false;
  w.background = {10, 9, 16, 255};
  w.dark_theme = true;
  w.visible = true;
  w.focused = true;
  w.focusable = true;
  w.taskbar = true;
  w.drag_and_drop = true;
  w.private_browsing = false;
  w.scripts = true;
  w.zoom_keys = false;
  return w;
}

Result<shell::AppContext> build_app_context(const shell::PageAssetTable& assets) {
  auto version = parse_semantic_version(app_info::VERSION);
  if (!version) return Error("the compiled-in version " + std::string(app_info::VERSION) + " does not parse");
  if (!parse_dev_url(kDevUrl)) return Error("the development address " + std::string(kDevUrl) + " does not parse");

  shell::AppContext c;
  c.package = {std::string(app_info::PRODUCT_NAME), *version, "", "Mirvel VPN для Windows", "mirvel-desktop"};
  c.app.product_name = std::string(app_info::PRODUCT_NAME);
  c.app.version = std::string(app_info::VERSION);
  c.app.identifier = std::string(app_info::IDENTIFIER);
  c.app.windows = {main_window_settings()};
  c.app.security_policy = std::string(kSecurityPolicy);
  c.build = {std::string(kDevUrl), "../dist"};
  std::span<const uint8_t> icon = default_icon_rgba();
  // Only exactly 1024 bytes, four per pixel, are taken; an empty span leaves default_icon as it
  // was constructed.
  if (icon.size() == 16 * 16 * 4) c.default_icon = shell::Icon{16, 16, icon};
  c.assets = &assets;
  c.access = page_access_list(app_info::API_HOST);
  return c;
}

}  // namespace mirvel::desktop
