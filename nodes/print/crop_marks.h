#pragma once

#include <string>
#include <vector>

#include "core/canvas.h"
#include "core/compute_context.h"
#include "core/guide_script.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail {

// One fold line: 'x' for a vertical line at a horizontal position, 'y' for a
// horizontal one, the position measured from the final format's edge.
struct FoldLine {
  char axis = 'x';
  GuideLength position;
};

// A length text with the units of the guide lengths plus "pt", stored as
// millimetres at 0.3528 mm per point. False for anything else, a value that
// is not finite included.
bool parsePrintLength(const std::string& text, GuideLength& out);

// The entries "x=…" and "y=…" of a fold-line text separated by ";"; pieces that
// are not of that form are skipped.
std::vector<FoldLine> parseFoldLines(const std::string& text);

// Fills `out` (the canvas size, the motif's channel count) with the motif
// placed `margin` pixels in from every edge: the motif's pixels inside the
// width × height final format, outside it the motif mirrored (fill 0, the
// edge pixel repeated at each reflection), `bleedColor` (fill 1) or nothing
// (fill 2, or no motif). Tiles are written in parallel.
void fillExpandedImage(core::ComputeContext& ctx, core::ImageBuffer& out, const core::ImageBuffer* image, int margin,
                       int width, int height, long long fill, const RgbaColor& bleedColor);

}  // namespace velto::nodes::detail
