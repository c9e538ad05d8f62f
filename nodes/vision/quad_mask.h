#pragma once

// What the text and barcode nodes share: the reading order of four-cornered
// boxes, their pixel polygons, the three mask parameters and the soft mask
// of the boxes.

#include <algorithm>
#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// A pixel polygon: (x, y) pairs in pixels of the input.
using PixelPolygon = std::vector<float>;

// marginPx grows (shrinks when negative) every box; featherPx is the width of
// the soft edge outside the grown box (0: hard).
struct QuadMaskSettings {
  float marginPx = 0.0f;
  float featherPx = 0.0f;
  bool invert = false;
};

// Boxes ordered by the mean y of their corners (summed in storage order:
// bottom left, bottom right, top left, top right), then the mean x; stable,
// exact.
template <class Record>
void sortQuadsReadingOrder(std::vector<Record>& records) {
  const auto key = [](const Record& r) {
    const float cy = (r.bottomLeft.y + r.bottomRight.y + r.topLeft.y + r.topRight.y) * 0.25f;
    const float cx = (r.bottomLeft.x + r.bottomRight.x + r.topLeft.x + r.topRight.x) * 0.25f;
    return std::pair<float, float>(cy, cx);
  };
  std::stable_sort(records.begin(), records.end(), [&key](const Record& a, const Record& b) {
    const auto ka = key(a);
    const auto kb = key(b);
    return ka.first < kb.first || (ka.first == kb.first && ka.second < kb.second);
  });
}

// The corners scaled by (W, H), going around the box: bottom left, bottom
// right, top right, top left.
template <class Record>
PixelPolygon quadPixelPolygon(const Record& r, float width, float height) {
  return {r.bottomLeft.x * width,  r.bottomLeft.y * height, r.bottomRight.x * width, r.bottomRight.y * height,
          r.topRight.x * width,    r.topRight.y * height,   r.topLeft.x * width,     r.topLeft.y * height};
}

// The three mask parameters the two descriptors end with.
std::vector<runtime::ParamSpec> quadMaskParams();

// The settings from those parameters and the render scale: margin and
// feather (at least 0; NaN counts as 0) times the scale; a margin that is not
// finite counts as 0.
QuadMaskSettings quadMaskSettings(const runtime::EvalContext& ctx);

// The four-channel mask of width × height holding (v, v, v, 1): coverage of
// the union of the polygons (non-zero winding over all of them), grown by the
// margin, with the soft edge outside; 1 − v with invert. Without polygons
// every pixel is 0 (1 with invert). Each tile looks only at the polygons
// within feather + |margin| + 1 pixels of it, and each pixel only at those
// whose bounds grown by feather + |margin| + 2 hold it (at all of them past
// the coordinates that bound holds for), measuring no distance inside a
// polygon when the margin is 0 or more; none of this changes a value.
core::ImageBuffer renderQuadMask(runtime::EvalContext& ctx, int width, int height,
                                 const std::vector<PixelPolygon>& polygons, const QuadMaskSettings& settings);

}  // namespace velto::nodes::detail
