// The compiled-in context, and the texts the program and its embedded page must agree on.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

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

// The page the program embeds is built apart from the program, by the page's own build with the
// API host handed in. If the two drift (the host handed to one build and not the other, a text
// edited on one side only), the page asks a host the program refuses, or names another program to
// the makers' version check.
TEST(AppContext, EmbeddedPageCarriesTheProgramsTexts) {
  const std::filesystem::path page = MIRVEL_EMBEDDED_PAGE;
  if (page == std::filesystem::path(MIRVEL_SOURCE_DIR "/shell/tests/fixture-page")) {
    GTEST_SKIP() << "built with the shell's fixture page, not the page from ui/";
  }
  std::string scripts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(page)) {
    if (entry.path().extension() == ".js") scripts += platform::testing::read_file(entry.path().string());
  }
  ASSERT_FALSE(scripts.empty()) << "no scripts in " << page;
  // As a whole string literal in any of the minifier's quotes: a longer text that merely holds
  // the value (another host under the same domain) does not count.
  auto literal = [&scripts](std::string_view text) {
    for (char quote : {'`', '\'', '"'}) {
      if (scripts.find(quote + std::string(text) + quote) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(literal(app_info::API_HOST)) << "the page does not ask the API host the program admits: "
                                           << app_info::API_HOST;
  EXPECT_TRUE(literal(app_info::IDENTIFIER)) << "the page does not name the program: " << app_info::IDENTIFIER;
}

}  // namespace
}  // namespace mirvel::desktop
