// The compiled-in context, and the texts the program and the page share.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "desktop/command_dispatcher.h"
#include "desktop/compiled_app_context.h"
#include "desktop/app_info.h"
#include "desktop/page_table.h"
#include "platform/testing/read_file.h"

namespace mirvel::desktop {
namespace {

TEST(AppContext, HoldsTheFixedSettings) {
  auto c = build_app_context(page_assets());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->package.name, "Mirvel");
  EXPECT_EQ(c->package.version, (shell::SemanticVersion{0, 1, 20, "", ""}));
  EXPECT_EQ(c->package.description, "Mirvel VPN для Windows");
  EXPECT_EQ(c->package.package_name, "mirvel-desktop");
  EXPECT_EQ(c->app.product_name, "Mirvel");
  EXPECT_EQ(c->app.version, "0.1.20");
  EXPECT_EQ(c->app.identifier, "one.mirvel.desktop");
  EXPECT_EQ(c->build.dev_url, "http://localhost:5183/");
  EXPECT_EQ(c->build.frontend_dir, "../dist");
  EXPECT_EQ(c->app.security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; frame-src 'none'; child-src 'none'; "
            "object-src 'none'; worker-src 'none'");
  EXPECT_EQ(c->app.security_policy.size(), 229u);
  ASSERT_EQ(c->app.windows.size(), 1u);
  const shell::WindowSettings& w = c->app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.title, "Mirvel");
  EXPECT_EQ(w.width, 736.0);
  EXPECT_EQ(w.height, 736.0);
  EXPECT_TRUE(w.centred);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximisable);
  EXPECT_TRUE(w.minimisable && w.closable && w.decorations && w.visible && w.focused && w.dark_theme);
  EXPECT_EQ(w.background, (shell::Rgba{10, 9, 16, 255}));
  ASSERT_TRUE(c->default_icon.has_value());
  EXPECT_EQ(c->default_icon->width, 16u);
  EXPECT_EQ(c->default_icon->rgba.size(), 1024u);
  EXPECT_EQ(c->assets, &page_assets());
}

TEST(AppContext, SemanticVersionParsing) {
  EXPECT_EQ(parse_semantic_version("0.1.20"), (shell::SemanticVersion{0, 1, 20, "", ""}));
  for (const char* bad : {"", "0.1", "0.1.20.1", "0.01.2", "a.b.c", "0.1.20-beta", "0.1.-1"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

TEST(AppContext, ProgramAndPageShareTheTexts) {
  const std::string js = platform::testing::read_file(MIRVEL_BINARY_DIR "/generated/app-info.js");
  auto constant = [&js](const std::string& name) {
    std::smatch m;
    std::regex re("export const " + name + " = '([^']*)';");
    return std::regex_search(js, m, re) ? m[1].str() : std::string("<missing>");
  };
  EXPECT_EQ(constant("APP_VERSION"), app_info::VERSION);
  EXPECT_EQ(constant("APP_IDENTIFIER"), app_info::IDENTIFIER);
  EXPECT_EQ(constant("PRODUCT_NAME"), app_info::PRODUCT_NAME);
  EXPECT_EQ(constant("API_HOST"), app_info::API_HOST);
  EXPECT_EQ(APP_VERSION, app_info::VERSION);  // what app_version answers
  EXPECT_EQ(app_info::VERSION, "0.1.20");
}

}  // namespace
}  // namespace mirvel::desktop
