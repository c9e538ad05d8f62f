// velto.analyze.channelstats: mean, minimum and maximum of a linear channel or
// of linear luminance over the whole image.
#include <limits>
#include <variant>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

// The infinities are the neutral start for the extremes: the first ordinary value replaces both,
// and merging a record that saw no pixel leaves the total's minimum and maximum alone.
struct ChannelStatsRecord {
  double sum = 0.0;
  // A double counts whole pixels exactly up to 2^53 and divides the sum without a conversion.
  double count = 0.0;
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
};

// Index 0 linear luminance, 1 to 4 R, G, B, A; any other index reads 0.
inline float linearChannelValue(const Rgba& v, long long channel) {
  // Values are returned in linear light and unclamped, so the statistics can lie below 0 or above
  // 1.
  switch (channel) {
    case 0:
      return linearLuminance(v.r, v.g, v.b);
    case 1:
      return v.r;
    case 2:
      return v.g;
    case 3:
      return v.b;
    case 4:
      return v.a;
    default:
      return 0.0f;
  }
}

class ChannelStatsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    // Read once before the reduction and captured by value, so the pixel callback needs no
    // parameter lookup.
    const long long channel = std::get<long long>(ctx.param("channel"));
    const ChannelStatsRecord total = reducePixels(
        ctx, *image, ChannelStatsRecord{},
        [channel](const Rgba& v, ChannelStatsRecord& r) {
          const float value = linearChannelValue(v, channel);
          r.sum += static_cast<double>(value);
          r.count += 1.0;
          // A NaN enters the sum but never the extremes.
          if (value < r.min) r.min = value;
          if (value > r.max) r.max = value;
        },
        [](ChannelStatsRecord& t, const ChannelStatsRecord& r) {
          // The mean is formed only after all partial sums are merged, so tiles of different sizes
          // are weighted by their pixel counts.
          t.sum += r.sum;
          t.count += r.count;
          if (r.min < t.min) t.min = r.min;
          if (r.max > t.max) t.max = r.max;
        });
    // Without pixels the mean would be 0 / 0 and the extremes would still be infinite, so all
    // three outputs become 0 instead.
    const bool any = total.count > 0.0;
    setTypedOutput(ctx, descriptor(), 0, any ? total.sum / total.count : 0.0);
    setTypedOutput(ctx, descriptor(), 1, any ? static_cast<double>(total.min) : 0.0);
    setTypedOutput(ctx, descriptor(), 2, any ? static_cast<double>(total.max) : 0.0);
  }
};

}  // namespace

bool registerChannelStatsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.channelstats", "Kanalstatistik",
      "Berechnet Mittelwert, Minimum und Maximum eines Farb- oder Helligkeitskanals über das gesamte Bild. Liefert "
      "Messwerte, die sich über Steuereingänge in andere Parameter einspeisen lassen, etwa um einen Effekt vom "
      "Bildinhalt abhängig zu machen.");
  // The order matches output indices 0 to 2 in evaluate().
  d.outputs = {{"mean", types.scalar.id, false}, {"min", types.scalar.id, false}, {"max", types.scalar.id, false}};
  // The labels stand in the order of the cases in linearChannelValue(), from 0 for luminance to 4
  // for alpha, so a change to one needs the same change to the other.
  d.params = {analyzeEnum("channel", "Kanal", {"Luminanz", "R", "G", "B", "A"})};
  return registerAnalyzeNode<ChannelStatsNode>(registry, d);
}

}  // namespace velto::nodes::detail
