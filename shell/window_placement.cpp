#include "shell/window_placement.h"

#include <algorithm>
#include <cmath>

namespace mirvel::shell {

int32_t physical_pixels(double logical, uint32_t dpi) {
  if (dpi == 0) dpi = 96;
  return std::max<int32_t>(1, int32_t(std::lround(logical * dpi / 96.0)));
}

PixelRect centred_in(const PixelRect& work, int32_t width, int32_t height) {
  int32_t left = work.left + std::max<int32_t>(0, (work.width() - width) / 2);
  int32_t top = work.top + std::max<int32_t>(0, (work.height() - height) / 2);
  return {left, top, left + width, top + height};
}

}  // namespace mirvel::shell
