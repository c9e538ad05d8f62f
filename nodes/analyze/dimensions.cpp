// velto.analyze.dimensions: the full-resolution size of the image, its aspect
// ratio, megapixels and orientation, also in a reduced preview run.
#include <cmath>
#include <cstdint>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

// A preview side scaled back to full resolution, rounded half away from zero
// and held as a 64-bit integer. A quotient past that range (a tiny scale)
// saturates instead of reaching the conversion.
double fullResolutionSide(std::int32_t side, double scale) {
  const double q = std::round(static_cast<double>(side) / scale);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(q < kLimit)) return kLimit;
  if (!(q > -kLimit)) return -kLimit;
  return static_cast<double>(static_cast<std::int64_t>(q));
}

class DimensionsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const auto scale = static_cast<double>(ctx.renderScale());
    const double w = fullResolutionSide(image->desc.width, scale);
    const double h = fullResolutionSide(image->desc.height, scale);
    const long long orientation = w > h ? 0 : w < h ? 1 : 2;
    setTypedOutput(ctx, descriptor(), 0, w);
    setTypedOutput(ctx, descriptor(), 1, h);
    setTypedOutput(ctx, descriptor(), 2, h > 0.0 ? w / h : 0.0);
    setTypedOutput(ctx, descriptor(), 3, (w * h) / 1000000.0);
    setTypedOutput(ctx, descriptor(), 4, orientation);
  }
};

}  // namespace

bool registerDimensionsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.dimensions", "Bildmaße",
      "Liefert Breite, Höhe, Seitenverhältnis, Megapixel und Ausrichtung des Bildes als Steuerwerte. Es sind immer "
      "die Maße des Vollbilds, auch in der Vorschau.");
  d.outputs = {{"width", types.scalar.id, false},
               {"height", types.scalar.id, false},
               {"aspectRatio", types.scalar.id, false},
               {"megapixels", types.scalar.id, false},
               {"orientation", types.integer.id, false}};
  return registerAnalyzeNode<DimensionsNode>(registry, d);
}

}  // namespace velto::nodes::detail
