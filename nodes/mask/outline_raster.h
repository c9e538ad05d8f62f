#pragma once

// The tile kernel that turns closed outlines in output pixels into a grey
// mask with a soft edge: a signed distance from each pixel centre to the
// outlines, an inside test by fill rule, a smoothstep fall-off over the
// feather width outside the outline, optional inversion. The mask has the
// size and channel count of the node's input image and keeps its alpha.

#include <cstddef>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/mask/outline_readers.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

enum class MaskFillRule : int { NonZero = 0, EvenOdd = 1 };

// One edge of an outline, from a to b.
struct OutlineEdge {
  float ax = 0.0f;
  float ay = 0.0f;
  float bx = 0.0f;
  float by = 0.0f;
};

// The edges of closed outlines: from each point to the next and from the
// last back to the first; a list of fewer than 2 points adds none.
std::vector<OutlineEdge> outlineEdges(const PathOutlines& outlines);

// Coverage of one pixel centre from its signed distance s (negative inside):
// a hard edge for f ≤ 0 (a centre on the outline counts as covered), else
// the falling smoothstep of s / f.
inline float outlineCoverage(float s, float f) {
  if (!(f > 0.0f)) return s <= 0.0f ? 1.0f : 0.0f;
  float t = s / f;
  t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  return 1.0f - t * t * (3.0f - 2.0f * t);
}

// The body of the nodes' parallel loop over the output tiles (tile i at
// column i mod tilesAcross, row i div tilesAcross). Each tile considers only
// the edges that can change one of its values: for the inside test those
// whose rows reach the tile's pixel centres, for the distance those whose
// bounding box grown by the feather width (and a pixel) reaches them; the
// values are the same as with every edge. A cancelled run stops between
// tiles, and inside a tile after a bounded number of edge visits, so an
// outline of very many edges still ends soon.
struct OutlineRaster {
  const std::vector<OutlineEdge>* edges = nullptr;
  bool hasOutlines = false;  // false: the empty mask (0, or 1 when inverted)
  MaskFillRule rule = MaskFillRule::NonZero;
  float feather = 0.0f;
  bool invert = false;
  const core::ImageBuffer* input = nullptr;
  core::ImageBuffer* output = nullptr;
  const runtime::EvalContext* ctx = nullptr;  // for cancellation; may be null

  void operator()(std::size_t begin, std::size_t end) const;
};

// Rasterises the outlines into `output` (same description as `input`) on the
// context's workers.
void rasterizeMaskOutlines(runtime::EvalContext& ctx, const PathOutlines& outlines, MaskFillRule rule,
                           float feather, bool invert, const core::ImageBuffer& input, core::ImageBuffer& output);

}  // namespace velto::nodes::detail
