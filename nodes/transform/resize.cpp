// velto.transform.resize: the image scaled to a width and height (a side of 0
// following from the other by the aspect ratio) or so that its long or short
// edge gets a given length, with the seven-entry resampling choice.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/transform/resampling.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

struct TargetSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The full-resolution target of an image of W × H by the mode; sides may be
// 0 or negative here and beyond any limit.
TargetSize targetSize(long long mode, long long width, long long height, long long edge, double W, double H) {
  const auto e = static_cast<double>(edge);
  const bool edgeOnWidth = (mode == 1 && W >= H) || (mode == 2 && W < H);
  if (mode == 1 || mode == 2) {
    if (edgeOnWidth) return {edge, std::max<std::int64_t>(roundHalfAway(H / W * e), 1)};
    return {std::max<std::int64_t>(roundHalfAway(W / H * e), 1), edge};
  }
  TargetSize t{width, height};
  if (width == 0) {
    t.width = roundHalfAway(W / H * static_cast<double>(height));
  } else if (height == 0) {
    t.height = roundHalfAway(H / W * static_cast<double>(width));
  }
  return t;
}

class ResizeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long width = std::get<long long>(ctx.param("width"));
    const long long height = std::get<long long>(ctx.param("height"));
    const long long mode = std::get<long long>(ctx.param("mode"));
    if (mode == 0 && width == 0 && height == 0) {
      passInputThrough(ctx);
      return;
    }
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int W = src->desc.width;
    const int H = src->desc.height;
    const int C = src->desc.channels;
    const long long edge = mode == 1 || mode == 2 ? std::get<long long>(ctx.param("edgeLength")) : 0;
    const TargetSize target = targetSize(mode, width, height, edge, W, H);
    const double s = static_cast<double>(ctx.renderScale());
    const std::int64_t dstW = std::max<std::int64_t>(roundHalfAway(static_cast<double>(target.width) * s), 1);
    const std::int64_t dstH = std::max<std::int64_t>(roundHalfAway(static_cast<double>(target.height) * s), 1);
    // The dense copy of the input and the resampled one live beside the output.
    std::optional<core::ImageBuffer> out = makeTransformOutput(
        ctx, descriptor(), *src, dstW, dstH, sampleSum(denseSamples(*src), denseSamples(dstW, dstH, C)),
        core::TileFill::ForOverwrite);
    if (!out) return;
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    // The kernels and the area average go from tile rows to tile rows; the
    // other choices read the dense copy at arbitrary rows.
    if (!resampleImageRows(ctx, *src, *out, interpolation)) {
      std::vector<float> resampled;
      {
        const DenseImage dense(ctx, *src);
        resampled = resamplePixels(ctx, dense.pixels, W, H, out->desc.width, out->desc.height, C, interpolation);
      }
      writeDenseToImage(ctx, *out, resampled);
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerResizeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.resize", "Skalieren",
      "Ändert die Bildgröße mit wählbarer Interpolation. Dient dazu, ein Bild an eine Zielauflösung anzupassen oder "
      "für die weitere Bearbeitung zu verkleinern.");
  d.params = {intParamSpec("width", "Breite", 0, 0, 16384), intParamSpec("height", "Höhe", 0, 0, 16384),
              resamplingParam(), enumParamSpec("mode", "Modus", {"Breite x Höhe", "Lange Kante", "Kurze Kante"}),
              intParamSpec("edgeLength", "Kantenlänge", 2048, 1, 16384)};
  return registry.registerNode(d, runtime::makeNodeFactory<ResizeNode>(d));
}

}  // namespace velto::nodes::detail
