// Window "main"'s size at a monitor's scale and its place in the work area.

#include "shell/window_placement.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mirvel::shell
