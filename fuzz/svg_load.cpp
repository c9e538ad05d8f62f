// SVG drawings through the parser of the SVG load node, and what parses drawn
// small: a drawing or a clean refusal, and a picture of the asked size.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "platform/svg_renderer.h"

VELTO_FUZZ_TARGET(svg_load) {
  const std::unique_ptr<velto::platform::SvgDrawing> drawing = velto::platform::SvgDrawing::parse(data, size);
  if (!drawing) return 0;
  velto::fuzz::check(drawing->width() > 0.0 && drawing->height() > 0.0, "an SVG drawing without a positive size");
  // At most 24 × 24 pixels, whatever size the drawing claims.
  const double scale = std::min(24.0 / drawing->width(), 24.0 / drawing->height());
  const int w = std::clamp(static_cast<int>(std::round(drawing->width() * scale)), 1, 24);
  const int h = std::clamp(static_cast<int>(std::round(drawing->height() * scale)), 1, 24);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  (void)drawing->render(scale, w, h, pixels.data());
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    velto::fuzz::check(pixels[i + 3] != 0 || (pixels[i] | pixels[i + 1] | pixels[i + 2]) == 0,
                       "an uncovered SVG pixel carries colour");
  }
  return 0;
}
