// velto.analyze.averagecolor: the channel-wise mean colour in linear light and
// the sRGB-view luminance of that mean.
#include <cstdint>

#include "core/color.h"
#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

// One partial sum of the reduction. All fields start at zero, so merging a record that saw no
// pixel changes nothing, and the doubles keep rounding small when many float samples are added.
struct AverageColorRecord {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 0.0;
  std::uint64_t count = 0;
};

class AverageColorNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const AverageColorRecord total = reducePixels(
        ctx, *image, AverageColorRecord{},
        [](const Rgba& v, AverageColorRecord& s) {
          // Not weighted by alpha: transparent pixels count like any other.
          s.r += static_cast<double>(v.r);
          s.g += static_cast<double>(v.g);
          s.b += static_cast<double>(v.b);
          s.a += static_cast<double>(v.a);
          ++s.count;
        },
        [](AverageColorRecord& t, const AverageColorRecord& s) {
          // Sums and counts are merged, not partial means, so a tile of three pixels weighs three
          // times as much as a tile of one.
          t.r += s.r;
          t.g += s.g;
          t.b += s.b;
          t.a += s.a;
          t.count += s.count;
        });
    // With no pixel counted the outputs stay opaque black and luminance 0, which avoids dividing
    // by zero.
    core::Color mean{0.0f, 0.0f, 0.0f, 1.0f};
    double luminance = 0.0;
    if (total.count > 0) {
      const auto n = static_cast<double>(total.count);
      mean = {static_cast<float>(total.r / n), static_cast<float>(total.g / n), static_cast<float>(total.b / n),
              static_cast<float>(total.a / n)};
      // Measured on the finished mean, not averaged per pixel. One black and one white pixel give
      // a linear mean of 0.5, which the sRGB curve takes to about 0.735; averaging encoded values
      // would give 0.5.
      luminance = static_cast<double>(srgbViewLuminance(mean.r, mean.g, mean.b));
    }
    setTypedOutput(ctx, descriptor(), 0, mean);
    setTypedOutput(ctx, descriptor(), 1, luminance);
  }
};

}  // namespace

bool registerAverageColorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.averagecolor", "Durchschnittsfarbe",
      "Berechnet den kanalweisen Mittelwert des Bildes in LINEAREM Licht (physikalisch korrekt. Eine Mittelung auf "
      "sRGB-kodierten Werten würde dunkle und helle Töne wegen der nichtlinearen Kodierung ungleich gewichten) sowie "
      "die Luminanz dieser Mittelfarbe in der sRGB-Sicht.");
  // The positions here are the indices evaluate() writes, 0 for the colour and 1 for the
  // luminance, so reorder both together.
  d.outputs = {{"color", types.color.id, false}, {"luminance", types.scalar.id, false}};
  return registerAnalyzeNode<AverageColorNode>(registry, d);
}

}  // namespace velto::nodes::detail
