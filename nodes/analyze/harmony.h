#pragma once

// The pieces of the colour harmony node: figure against ground, the colour
// text of its reports and its chart.

#include <string>
#include <vector>

#include "core/canvas.h"
#include "core/image_buffer.h"
#include "nodes/analyze/harmony_model.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

struct FigureGroundStats {
  float figure[3] = {0.0f, 0.0f, 0.0f};  // mean linear RGB; 0 when not valid
  float ground[3] = {0.0f, 0.0f, 0.0f};
  bool valid = false;     // both groups hold a pixel
  bool usedMask = false;  // a mask decided the groups
};

// Per tile: {sumR, sumG, sumB, count} of the figure (0) and the ground (1).
struct FigureGroundTilePartial {
  double sums[2][4] = {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
};

// Mean colours of the figure and the ground of a usable image: inside the
// mask (channel 0 above 0.5, a mask of another size sampled at its nearest
// lower position) against its outside, or without a mask the centre half in
// each direction against the border. A missing green or blue channel repeats
// the first; a fourth channel is ignored.
FigureGroundStats computeFigureGround(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                      const core::ImageBuffer* mask);

// "#rrggbb" of the sRGB encoding of a linear colour, each channel clamped to
// [0, 1]; a NaN channel prints as 00.
std::string formatHexColor(const float rgb[3]);

// The chart: palette bar, pair matrix, figure/ground swatches and the first
// suggestion's swatches that fit, on a background; only the background for an
// empty palette.
void drawHarmonyChart(RgbaCanvas& canvas, const std::vector<HarmonyPaletteEntry>& palette,
                      const FigureGroundStats& stats, const std::vector<HarmonySuggestion>& suggestions);

}  // namespace velto::nodes::detail
