// velto.analyze.clipping: the shares of pixels whose sRGB-view luminance is at
// or below a black point and at or above a white point.
#include <cstdint>
#include <variant>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

struct ClippingRecord {
  std::uint64_t shadow = 0;
  std::uint64_t highlight = 0;
  std::uint64_t total = 0;
};

class ClippingNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const auto blackPoint = static_cast<float>(std::get<double>(ctx.param("blackPoint")));
    const auto whitePoint = static_cast<float>(std::get<double>(ctx.param("whitePoint")));
    const ClippingRecord total = reduceLuminanceRows(
        ctx, *image, ClippingRecord{},
        [blackPoint, whitePoint](const float* luminance, int columns, ClippingRecord& r) {
          // Both thresholds inclusive; a NaN luminance counts in neither share.
          int shadow = 0;
          int highlight = 0;
          for (int x = 0; x < columns; ++x) {
            shadow += luminance[x] <= blackPoint ? 1 : 0;
            highlight += luminance[x] >= whitePoint ? 1 : 0;
          }
          r.shadow += static_cast<std::uint64_t>(shadow);
          r.highlight += static_cast<std::uint64_t>(highlight);
          r.total += static_cast<std::uint64_t>(columns);
        },
        [](ClippingRecord& t, const ClippingRecord& r) {
          t.shadow += r.shadow;
          t.highlight += r.highlight;
          t.total += r.total;
        });
    const auto n = static_cast<double>(total.total);
    setTypedOutput(ctx, descriptor(), 0, total.total > 0 ? static_cast<double>(total.shadow) / n : 0.0);
    setTypedOutput(ctx, descriptor(), 1, total.total > 0 ? static_cast<double>(total.highlight) / n : 0.0);
  }
};

}  // namespace

bool registerClippingNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.clipping", "Beschneidungswarnung",
      "Belichtungswächter: misst den Anteil der Pixel, deren Luminanz (in der sRGB-Sicht) an oder unter blackPoint "
      "bzw. an oder über whitePoint liegt (beide Schwellenwerte inklusiv). Praktisch als Steuersignal, um Unter- oder "
      "Überbelichtung zu erkennen, ohne das Histogramm selbst anzusehen.");
  d.outputs = {{"shadowClip", types.scalar.id, false}, {"highlightClip", types.scalar.id, false}};
  d.params = {analyzeFloat("blackPoint", "Schwarzpunkt", 0.002, 0.0, 0.5, "range"),
              analyzeFloat("whitePoint", "Weißpunkt", 0.998, 0.5, 1.0, "slider")};
  return registerAnalyzeNode<ClippingNode>(registry, d);
}

}  // namespace velto::nodes::detail
