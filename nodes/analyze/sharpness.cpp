// velto.analyze.sharpness: the scaled variance of the 4-neighbour Laplacian of
// the sRGB-view luminance over the interior pixels.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

// Reduces an image to one scalar in two stages. Each visited row adds up its Laplacian sum,
// squared sum and sample count in its own slot, so rows share no accumulator. The slots are then
// folded in index order, which keeps the rounding independent of the order in which rows were
// visited.
struct SharpnessRowPartial {
  double sum = 0.0;
  double sumSquares = 0.0;
  std::uint64_t count = 0;
};

namespace {

// The Laplacian of the middle row, in single precision, in this order of
// additions.
inline float laplacian(const float* above, const float* row, const float* below, int x) {
  // Flat areas cancel to 0; a lone 1.0 among zeros gives -4. x needs a neighbour on both sides.
  return above[x] + below[x] + row[x - 1] + row[x + 1] - 4.0f * row[x];
}

class SharpnessNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const int w = image->desc.width;
    // Indexed by image y; rows not visited keep count 0 and add nothing.
    std::vector<SharpnessRowPartial> rows(static_cast<std::size_t>(std::max(image->desc.height, 0)));
    forEachInteriorRow(ctx, *image, [&](std::size_t, int y, const float* above, const float* row, const float* below) {
      SharpnessRowPartial& r = rows[static_cast<std::size_t>(y)];
      for (int x = 1; x < w - 1; ++x) {
        const float l = laplacian(above, row, below, x);
        r.sum += static_cast<double>(l);
        r.sumSquares += static_cast<double>(l) * static_cast<double>(l);
      }
      r.count = static_cast<std::uint64_t>(w - 2);
    });
    double s = 0.0, q = 0.0;
    std::uint64_t n = 0;
    for (const SharpnessRowPartial& r : rows) {
      s += r.sum;
      q += r.sumSquares;
      n += r.count;
    }
    double sharpness = 0.0;
    // Without interior samples the result stays 0 instead of dividing by zero.
    if (n > 0) {
      const auto count = static_cast<double>(n);
      const double mean = s / count;
      // Laplacians 0 and 2 give 4 / 2 - 1 * 1 = 1, so 16. Rounding can push the difference just
      // below zero; with 0.0 as first argument, max also turns NaN into 0.
      sharpness = 16.0 * std::max(0.0, q / count - mean * mean);
    }
    setTypedOutput(ctx, descriptor(), 0, sharpness);
  }
};

}  // namespace

bool registerSharpnessNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.sharpness", "Schärfemaß",
      "Misst die Bildschärfe als einen Wert: Ein scharfes Bild liefert einen hohen, ein unscharfes einen niedrigen "
      "Wert. Dient als Steuerwert; maßgeblich ist der Wert im Vollbild-Lauf, nicht in der Vorschau.");
  // Position 0 here is the index evaluate writes to.
  d.outputs = {{"sharpness", types.scalar.id, false}};
  return registerAnalyzeNode<SharpnessNode>(registry, d);
}

}  // namespace velto::nodes::detail
