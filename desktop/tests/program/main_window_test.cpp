// The set-up step, the tray handlers and close requests, with a recording application.

#include <gtest/gtest.h>

#include "desktop/compiled_app_context.h"
#include "desktop/main_window.h"
#include "desktop/page_table.h"

namespace mirvel::desktop {
namespace {

// Records the calls that act on the window. Resetting outer or inner makes the matching size query
// fail; the default sizes describe a frame that is not square, so set-up has something to correct.
struct FakeWindow final : shell::Window {
  std::vector<std::string> calls;
  std::optional<shell::Size> outer{shell::Size{760, 790}}, inner{shell::Size{736, 736}};
  const std::string& label() const override { return label_; }
  Result<shell::Size> outer_size() const override { return outer ? Result<shell::Size>(*outer) : Error("no size"); }
  Result<shell::Size> inner_size() const override { return inner ? Result<shell::Size>(*inner) : Error("no size"); }
  Status set_size(shell::Size s) override {
    calls.push_back("set_size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    return ok_status();
  }
  // This and unminimize record the call and then fail, which shows whether the caller carries on
  // after an error.
  Status show() override { calls.push_back("show"); return Error("refused"); }
  Status unminimize() override { calls.push_back("unminimize"); return Error("refused"); }
  Status set_focus() override { calls.push_back("focus"); return ok_status(); }
  Status hide() override { calls.push_back("hide"); return ok_status(); }
  Status load(std::string_view) override { return ok_status(); }
  Status run_script(std::string_view) override { return ok_status(); }
  std::string label_ = "main";
};

// Keeps its own list of calls, separate from the window's. Clearing has_window makes every lookup
// return null, and emit_fails makes emit report an error after recording the call.
struct FakeApp final : shell::App {
  FakeWindow main;
  bool has_window = true;
  shell::AppContext ctx = *build_app_context(page_assets());
  std::optional<shell::TrayIconSettings> tray;
  std::vector<std::string> calls;
  bool emit_fails = false;
  shell::Window* window(std::string_view label) override { return has_window && label == "main" ? &main : nullptr; }
  Status build_tray(shell::TrayIconSettings s) override {
    calls.push_back("build_tray");
    tray = std::move(s);
    return ok_status();
  }
  Status emit(std::string_view event, std::string_view payload) override {
    calls.push_back("emit " + std::string(event) + " " + std::string(payload));
    return emit_fails ? Status(Error("no")) : ok_status();
  }
  void exit(int status) override { calls.push_back("exit " + std::to_string(status)); }
  // Runs the task on the spot, so posted work is finished before the caller gets control back.
  void post(std::function<void()> f) override { f(); }
  const shell::AppContext& context() const override { return ctx; }
};

// The inner height is chosen so that the outer frame becomes square. In the first case the frame
// adds 790 - 736 = 54 to the height and the outer width is 760, so an inner height of 760 - 54 =
// 706 gives 760 by 760 outside. In the third the frame adds 300 to a window only 100 wide, which
// leaves no height to give, hence no size.
TEST(MainWindow, SquaringTheFrame) {
  struct Case { shell::Size outer, inner; std::optional<shell::Size> want; };
  const Case cases[] = {
      {{760, 790}, {736, 736}, shell::Size{736, 706}},
      {{736, 700}, {736, 736}, shell::Size{736, 736}},  // outer lower than inner: d = 0, h = m
      {{100, 400}, {100, 100}, std::nullopt},            // m < d
      {{736, 736}, {736, 736}, shell::Size{736, 736}},
  };
  for (const Case& c : cases) EXPECT_EQ(squared_inner_size(c.outer, c.inner), c.want);
}

// The two lists of calls do not show their order relative to each other; the test without an icon
// does, since a failed tray there leaves the window untouched.
TEST(MainWindow, SetUpBuildsTheTrayThenSquares) {
  FakeApp app;
  ASSERT_TRUE(setup_app(app).ok());
  EXPECT_EQ(app.calls, std::vector<std::string>{"build_tray"});
  EXPECT_EQ(app.main.calls, std::vector<std::string>{"set_size 736x706"});
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->id, "mirvel");
  EXPECT_EQ(app.tray->tooltip, "Mirvel");
  EXPECT_FALSE(app.tray->menu_on_left_click);
  ASSERT_EQ(app.tray->menu.size(), 2u);
  EXPECT_EQ(app.tray->menu[0].id, "open");
  EXPECT_EQ(app.tray->menu[0].caption, "Открыть Mirvel");
  EXPECT_EQ(app.tray->menu[1].id, "quit");
  EXPECT_EQ(app.tray->menu[1].caption, "Выйти");
  EXPECT_EQ(app.tray->image.rgba.size(), 1024u);

  // A size that cannot be read skips the squaring but does not fail the set-up.
  FakeApp unreadable;
  unreadable.main.inner.reset();
  EXPECT_TRUE(setup_app(unreadable).ok());
  EXPECT_TRUE(unreadable.main.calls.empty());

  // Nor does a missing main window: the tray alone is enough for set-up to succeed.
  FakeApp no_window;
  no_window.has_window = false;
  EXPECT_TRUE(setup_app(no_window).ok());
}

TEST(MainWindow, WithoutAnIconTheTrayAndTheSetUpFail) {
  FakeApp app;
  app.ctx.default_icon.reset();
  Status s = setup_app(app);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().joined(), "иконка приложения не найдена");
  // The missing icon is noticed before build_tray is called, so not even an attempt is recorded.
  EXPECT_TRUE(app.calls.empty());
  EXPECT_TRUE(app.main.calls.empty());  // no squaring either
}

TEST(MainWindow, TrayEventsAndMenuChoices) {
  using E = shell::TrayEvent;
  // Here shows is the number of times the window should be brought up. Each time makes three calls
  // on it, so the double click, with its two left-button releases, expects 3 * 2 = 6.
  struct Case { std::vector<E> events; size_t shows; };
  const Case cases[] = {
      {{{E::Kind::Click, E::Button::Left, E::State::Up}}, 1},
      {{{E::Kind::Click, E::Button::Left, E::State::Down}}, 0},
      {{{E::Kind::Click, E::Button::Right, E::State::Up}}, 0},
      {{{E::Kind::Click, E::Button::Middle, E::State::Up}}, 0},
      {{{E::Kind::Enter}, {E::Kind::Move}, {E::Kind::Leave}}, 0},
      // a double click: two releases act, the double-click event itself not
      {{{E::Kind::Click, E::Button::Left, E::State::Down}, {E::Kind::Click, E::Button::Left, E::State::Up},
        {E::Kind::Click, E::Button::Left, E::State::Down}, {E::Kind::Click, E::Button::Left, E::State::Up},
        {E::Kind::DoubleClick, E::Button::Left, E::State::Up}},
       2},
  };
  for (const Case& c : cases) {
    // A new application for each case, so that the count of calls starts at zero.
    FakeApp app;
    for (const E& e : c.events) on_tray_icon_event(app, e);
    EXPECT_EQ(app.main.calls.size(), 3 * c.shows);
  }
  FakeApp app;
  on_tray_menu_event(app, "open");
  // each of the three is attempted although show and unminimize fail
  EXPECT_EQ(app.main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  // Menu ids are compared with their case: "Open" matches nothing, and the window's count is still
  // three at the end.
  on_tray_menu_event(app, "Open");
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.calls, std::vector<std::string>{"exit 0"});
  EXPECT_EQ(app.main.calls.size(), 3u);
}

TEST(MainWindow, ACloseRequestIsAnnouncedOnce) {
  FakeApp app;
  window_event_shim(app, app.main, shell::WindowEvent::CloseRequested);
  EXPECT_EQ(app.calls, std::vector<std::string>{"emit mirvel://close-requested null"});
  // A failing announcement is tried once and then dropped: one more emit is recorded, and the
  // window is not hidden in its place.
  app.emit_fails = true;
  window_event_shim(app, app.main, shell::WindowEvent::CloseRequested);
  EXPECT_EQ(app.calls.size(), 2u);
  EXPECT_TRUE(app.main.calls.empty());  // the native side never hides the window itself
}

}  // namespace
}  // namespace mirvel::desktop
