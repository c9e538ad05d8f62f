// SVG drawings the way the SVG load node takes them: parsed here, where the
// parse is instrumented, then parsed and drawn small by the drawing helper
// process the node starts. A drawing that keeps the rasteriser busy costs
// the helper its time limit, never this process: a clean refusal. What the
// helper draws is a picture of the asked size with no colour where nothing
// covers it.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "platform/isolated_svg_drawing.h"
#include "platform/svg_renderer.h"

VELTO_FUZZ_TARGET(svg_load) {
  using velto::platform::SvgHelperResult;
  const std::unique_ptr<velto::platform::SvgDrawing> drawing = velto::platform::SvgDrawing::parse(data, size);
  if (!drawing) return 0;
  velto::fuzz::check(drawing->width() > 0.0 && drawing->height() > 0.0, "an SVG drawing without a positive size");

  // Well inside the fuzzer's own time limit per input.
  const velto::platform::SvgHelperSettings settings{.program = VELTO_SVG_HELPER,
                                                    .timeLimit = std::chrono::milliseconds(2000)};
  velto::platform::IsolatedSvgDrawing isolated(data, size, settings);
  velto::fuzz::check(isolated.result() != SvgHelperResult::NotStarted, "the SVG drawing helper did not start");
  if (isolated.result() != SvgHelperResult::Done) return 0;
  velto::fuzz::check(isolated.width() == drawing->width() && isolated.height() == drawing->height(),
                     "the helper measures another size than the parse here");
  // At most 24 × 24 pixels, whatever size the drawing claims.
  const double scale = std::min(24.0 / drawing->width(), 24.0 / drawing->height());
  const int w = std::clamp(static_cast<int>(std::round(drawing->width() * scale)), 1, 24);
  const int h = std::clamp(static_cast<int>(std::round(drawing->height() * scale)), 1, 24);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  if (isolated.render(scale, w, h, pixels.data()) != SvgHelperResult::Done) return 0;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    velto::fuzz::check(pixels[i + 3] != 0 || (pixels[i] | pixels[i + 1] | pixels[i + 2]) == 0,
                       "an uncovered SVG pixel carries colour");
  }
  return 0;
}
