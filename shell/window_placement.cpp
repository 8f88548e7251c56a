/*
 * Stateless size arithmetic: a caller scales the wanted size if it needs to, shrinks it with
 * fitted_client, then adds the margins back before centred_in, which takes the whole frame and not
 * the client.
 */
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

PixelSize fitted_client(PixelSize wanted, FrameMargins margins, const PixelRect& work, bool square_frame) {
  // Only the width is limited, even on a wide monitor, because the frame's width becomes the side
  // of the later square.
  int32_t room = std::min(work.width(), work.height()) - margins.width;
  int32_t width = std::max<int32_t>(1, std::min(wanted.width, room));
  // With width 600 and margins 16 × 39, a square frame gives 577, so the frame measures 616 both
  // ways; otherwise a wanted 800 × 1200 gives 900.
  int32_t height = square_frame ? width + margins.width - margins.height
                   : wanted.width > 0 ? int32_t(std::lround(double(width) * wanted.height / wanted.width))
                                      : width;
  return {width, std::max<int32_t>(1, height)};
}

}  // namespace mirvel::shell
