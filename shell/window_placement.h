#pragma once
// Where window "main" opens and how large: its logical size at a monitor's scale, shrunk where
// the monitor's work area has no room for it, and the frame centred in that work area. Plain
// arithmetic, so it is tested without a window system; both shells use it, Windows in physical
// pixels and GTK in its own logical ones.

#include <cstdint>

namespace mirvel::shell {

struct PixelRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const PixelRect&) const = default;
};

struct PixelSize {
  int32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// What a window's frame adds to its client area (borders and caption).
struct FrameMargins {
  int32_t width = 0, height = 0;
};

// Logical pixels (96 a logical inch) at `dpi`, rounded to the nearest pixel; at least 1.
int32_t physical_pixels(double logical, uint32_t dpi);

// A frame of `width` × `height` centred in `work`; one larger than the work area keeps its
// top-left corner inside it, so the caption stays reachable.
PixelRect centred_in(const PixelRect& work, int32_t width, int32_t height);

// The client area of a window that wants `wanted` where there is room, with `margins` of frame,
// on a monitor whose work area is `work`. The frame is made square once the window is shown, so
// where that square would not fit the work area, the client shrinks, keeping its shape, until
// it does: its width plus the frame's is at most the work area's smaller side. With
// `square_frame` the frame is square already, and the client gets the height that keeps it so;
// otherwise the client keeps wanted's proportions. Never smaller than 1 × 1.
PixelSize fitted_client(PixelSize wanted, FrameMargins margins, const PixelRect& work, bool square_frame);

}  // namespace mirvel::shell
