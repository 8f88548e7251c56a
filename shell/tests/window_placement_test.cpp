// Window "main"'s size at a monitor's scale, its fit to the work area and its place there.

#include "shell/window_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace mirvel::shell {
namespace {

TEST(WindowPlacement, LogicalPixelsScaleWithTheMonitor) {
  struct Case {
    double logical;
    uint32_t dpi;
    int32_t physical;
  };
  const std::vector<Case> cases = {
      {736, 96, 736}, {736, 120, 920}, {736, 144, 1104}, {736, 192, 1472},
      // 175 %: 1288 exactly; 125 % of an odd size rounds to the nearest pixel.
      {736, 168, 1288}, {737, 120, 921},
      // A monitor that reports nothing counts as 96.
      {736, 0, 736},
      {0.2, 96, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(physical_pixels(c.logical, c.dpi), c.physical) << c.logical << " @ " << c.dpi;
}

TEST(WindowPlacement, TheFrameIsCentredInTheWorkAreaAndNeverAboveIt) {
  struct Case {
    PixelRect work;
    int32_t width, height;
    PixelRect placed;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1040}, 760, 790, {580, 125, 1340, 915}},
      // A taskbar on the left or top moves the work area.
      {{48, 0, 1920, 1080}, 760, 760, {604, 160, 1364, 920}},
      {{0, 40, 1280, 1024}, 750, 786, {265, 139, 1015, 925}},
      // A second monitor to the left of the first.
      {{-1920, 0, 0, 1080}, 760, 760, {-1340, 160, -580, 920}},
      // Larger than the work area: the caption stays on the screen.
      {{0, 0, 1024, 600}, 1104, 1140, {0, 0, 1104, 1140}},
  };
  for (const Case& c : cases) EXPECT_EQ(centred_in(c.work, c.width, c.height), c.placed);
}

TEST(WindowPlacement, WhereTheSquaredFrameWouldNotFitTheClientShrinksUntilItDoes) {
  // Frames of a caption and fixed borders at 100 %, 150 % (and 144 dpi) and 200 %.
  const FrameMargins at100{16, 39}, at150{24, 59}, at200{32, 78};
  struct Case {
    const char* what;
    uint32_t dpi;
    FrameMargins margins;
    PixelRect work;
    PixelSize opened;  // the client as it opens, square, before the frame is squared
  };
  const std::vector<Case> cases = {
      // Laptops: the squared frame takes the work area's whole height.
      {"1366x768 at 100 %, taskbar below", 96, at100, {0, 0, 1366, 728}, {712, 712}},
      {"1920x1080 at 150 %", 144, at150, {0, 0, 1920, 1020}, {996, 996}},
      {"1280x1024 at 144 dpi", 144, at150, {0, 0, 1280, 964}, {940, 940}},
      {"1280x800 at 125 %", 120, {20, 49}, {0, 0, 1280, 750}, {730, 730}},
      {"1366x768 at 100 %, taskbar on the left", 96, at100, {62, 0, 1366, 768}, {736, 736}},
      {"1366x768 left of the primary monitor", 96, at100, {-1366, 0, 0, 728}, {712, 712}},
      // A monitor stood on its end: the width is the short side.
      {"720x1280 portrait", 96, at100, {0, 0, 720, 1240}, {704, 704}},
      // Exactly room for the squared frame, and one pixel less.
      {"room to the pixel", 96, at100, {0, 0, 1366, 752}, {736, 736}},
      {"one pixel short", 96, at100, {0, 0, 1366, 751}, {735, 735}},
      // Large screens keep the settings' size.
      {"1920x1080 at 100 %", 96, at100, {0, 0, 1920, 1040}, {736, 736}},
      {"2560x1440 at 150 %", 144, at150, {0, 0, 2560, 1380}, {1104, 1104}},
      {"3840x2160 at 200 %", 192, at200, {0, 0, 3840, 2080}, {1472, 1472}},
      // A work area with no room at all still gives a window.
      {"no work area", 96, at100, {0, 0, 0, 0}, {1, 1}},
  };
  for (const Case& c : cases) {
    const PixelSize wanted{physical_pixels(736, c.dpi), physical_pixels(736, c.dpi)};
    const PixelSize opened = fitted_client(wanted, c.margins, c.work, false);
    EXPECT_EQ(opened, c.opened) << c.what;
    // Squared as the set-up step squares it, the frame fits the work area; and fitting the
    // squared window again changes nothing.
    const PixelSize squared{opened.width, opened.width + c.margins.width - c.margins.height};
    if (squared.height < 1) continue;
    EXPECT_LE(squared.width + c.margins.width, std::max(1, std::min(c.work.width(), c.work.height()))) << c.what;
    EXPECT_EQ(fitted_client(wanted, c.margins, c.work, true), squared) << c.what;
  }
}

TEST(WindowPlacement, ASquaredWindowRefitsToTheMonitorItMovesTo) {
  // Moved from a 1920x1080 monitor at 100 % to a laptop's at 150 % and back: it shrinks there
  // and takes the settings' size again here, its frame square each time.
  const PixelSize wanted100{736, 736}, wanted150{1104, 1104};
  EXPECT_EQ(fitted_client(wanted150, {24, 59}, {1920, 0, 3840, 1020}, true), (PixelSize{996, 961}));
  EXPECT_EQ(fitted_client(wanted100, {16, 39}, {0, 0, 1920, 1040}, true), (PixelSize{736, 713}));
  // A client of another shape keeps it while it shrinks.
  EXPECT_EQ(fitted_client({800, 600}, {16, 39}, {0, 0, 1366, 600}, false), (PixelSize{584, 438}));
}

TEST(WindowPlacement, AFittedFrameIsCentredInsideTheWorkArea) {
  const FrameMargins m{16, 39};
  const PixelRect work{0, 0, 1366, 728};
  PixelSize client = fitted_client({736, 736}, m, work, false);
  PixelRect frame = centred_in(work, client.width + m.width, client.height + m.height);
  // The square client's frame is taller than the work area until it is squared: its caption
  // stays on the screen, and the squared frame fits.
  EXPECT_EQ(frame.top, 0);
  EXPECT_EQ(frame.left, (1366 - 728) / 2);
  EXPECT_LE(frame.top + client.width + m.width, work.bottom);
}

}  // namespace
}  // namespace mirvel::shell
