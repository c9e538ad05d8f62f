// velto.transform.move: the image shifted by whole pixels, the uncovered area
// filled by one of four edge rules; every output pixel is an exact copy of an
// input pixel or zero.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

enum MoveEdge : long long { kMoveTransparent = 0, kMoveRepeat = 1, kMoveMirror = 2, kMoveTile = 3 };

// The shift of one axis in pixels, rounded with halves away from zero; NaN
// counts as no shift. Stays a double: it may lie far beyond any integer.
double roundedShift(double value, double scale) {
  const double d = value * scale;
  return std::isnan(d) ? 0.0 : std::round(d);
}

// A rounded shift brought into a range where it fits an int and maps every
// pixel as the shift itself does: modulo the size when tiling, modulo the
// mirror period when mirroring, otherwise no further than the size (beyond it
// every pixel is uncovered or takes the edge). An infinite shift has no
// remainder: tiled or mirrored it counts as none.
int reducedShift(double d, int size, long long edge) {
  const double n = static_cast<double>(size);
  const bool periodic = edge == kMoveTile || edge == kMoveMirror;
  if (periodic && !std::isfinite(d)) return 0;
  if (edge == kMoveTile) {
    d = std::fmod(d, n);
  } else if (edge == kMoveMirror) {
    d = size < 2 ? 0.0 : std::fmod(d, 2.0 * n - 2.0);
  } else {
    d = std::clamp(d, -n, n);
  }
  return static_cast<int>(d);
}

// Source index of output index p under a shift d along a side of `size`; −1
// for an uncovered pixel.
int sourceIndex(std::int64_t p, std::int64_t d, std::int64_t size, long long edge) {
  std::int64_t s = p - d;
  switch (edge) {
    case kMoveRepeat:
      return static_cast<int>(std::clamp<std::int64_t>(s, 0, size - 1));
    case kMoveMirror: {
      if (size < 2) return 0;
      const std::int64_t period = 2 * size - 2;
      std::int64_t m = s % period;
      if (m < 0) m += period;
      return static_cast<int>(m < size ? m : period - m);
    }
    case kMoveTile:
      return static_cast<int>(((s % size) + size) % size);
    default:
      return s < 0 || s >= size ? -1 : static_cast<int>(s);
  }
}

std::vector<int> sideTable(int size, int shift, long long edge) {
  std::vector<int> table(static_cast<std::size_t>(size));
  for (int p = 0; p < size; ++p) table[static_cast<std::size_t>(p)] = sourceIndex(p, shift, size, edge);
  return table;
}

class MoveNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double x = std::get<double>(ctx.param("x"));
    const double y = std::get<double>(ctx.param("y"));
    const long long edge = std::get<long long>(ctx.param("edge"));
    const double s = static_cast<double>(ctx.renderScale());
    const double dx = roundedShift(x, s);
    const double dy = roundedShift(y, s);
    if (dx == 0.0 && dy == 0.0) {
      passInputThrough(ctx);
      return;
    }
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int width = src->desc.width;
    const int height = src->desc.height;
    // copyByIndexTables writes every sample inside the image, the uncovered
    // ones as zeros: no zero fill first.
    std::optional<core::ImageBuffer> out =
        makeTransformOutput(ctx, descriptor(), *src, width, height, 0, core::TileFill::ForOverwrite);
    if (!out) return;
    copyByIndexTables(ctx, *src, *out, sideTable(width, reducedShift(dx, width, edge), edge),
                      sideTable(height, reducedShift(dy, height, edge), edge));
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerMoveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.move", "Verschieben",
      "Verschiebt das Bild um einen X/Y-Pixelwert, mit wählbarem Randverhalten (Transparent, Kante wiederholen, "
      "Spiegeln, Kacheln). X und Y haben Steuereingänge und lassen sich so animieren oder aus Analysewerten "
      "speisen.");
  d.params = {floatParamSpec("x", "X", 0.0, std::nullopt, std::nullopt),
              floatParamSpec("y", "Y", 0.0, std::nullopt, std::nullopt),
              enumParamSpec("edge", "Randverhalten", {"Transparent", "Kante wiederholen", "Spiegeln", "Kacheln"})};
  return registry.registerNode(d, runtime::makeNodeFactory<MoveNode>(d));
}

}  // namespace velto::nodes::detail
