#pragma once
// Where window "main" opens: its logical size at a monitor's scale, and the frame centred in
// that monitor's work area. Plain arithmetic, so it is tested without a window system.

#include <cstdint>

namespace mirvel::shell {

struct PixelRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const PixelRect&) const = default;
};

// Logical pixels (96 a logical inch) at `dpi`, rounded to the nearest pixel; at least 1.
int32_t physical_pixels(double logical, uint32_t dpi);

// A frame of `width` × `height` centred in `work`; one larger than the work area keeps its
// top-left corner inside it, so the caption stays reachable.
PixelRect centred_in(const PixelRect& work, int32_t width, int32_t height);

}  // namespace mirvel::shell
