// The class mask node's output step: the selection brought to the image size,
// optionally snapped to the image's edges, grown or shrunk, inverted, written
// as a mask image and softened; its coverage is taken before the soft edge.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/class_mask.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/filter/min_max_filter.h"
#include "nodes/vision/mask_refinement.h"

namespace velto::nodes::detail {

void writeClassMaskOutputs(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                           const ClassMaskOutputArgs& args) {
  const int width = std::max(args.description->width, 0);
  const int height = std::max(args.description->height, 0);
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const bool hasSelection =
      args.selection != nullptr && args.sourceWidth >= 1 && args.sourceHeight >= 1 && !args.selection->empty() &&
      args.selection->size() >= static_cast<std::size_t>(args.sourceWidth) * static_cast<std::size_t>(args.sourceHeight);
  std::vector<float> plane;
  if (hasSelection) {
    plane = resizePlaneCornerAligned(*args.selection, args.sourceWidth, args.sourceHeight, width, height, 0.0f);
  } else {
    plane.assign(n, 0.0f);
  }
  if (hasSelection && args.edgeRadius != 0 && n > 0) {
    plane = guidedFilterPlane(ctx, plane, luminanceGuidePlane(*args.image), width, height, args.edgeRadius);
    clampPlane01(plane);
  }
  const int r = roundedPixels(std::fabs(static_cast<double>(args.margin)) * static_cast<double>(ctx.renderScale()),
                              4096);
  if (r > 0 && n > 0) {
    plane = squareMinMaxFilter(ctx, plane, width, height, 1, r, args.margin > 0.0f ? MinMax::Max : MinMax::Min);
  }
  if (args.invert) {
    for (float& v : plane) v = 1.0f - v;
  }
  clampPlane01(plane);
  double sum = 0.0;
  for (float v : plane) sum += v;
  const double coverage = n > 0 ? sum / static_cast<double>(n) : 0.0;
  // featheredMaskFromPlane gives the values of the grey image blurred whole in
  // all four channels (the alpha stays exactly 1), blurring only one plane.
  setImageOutput(ctx, descriptor, 0, featheredMaskFromPlane(ctx, plane, width, height, args.feather));
  setTypedOutput<double>(ctx, descriptor, 1, coverage);
  setTypedOutput<bool>(ctx, descriptor, 2, args.found);
  setTypedOutput<std::string>(ctx, descriptor, 3, args.classesText);
}

}  // namespace velto::nodes::detail
