// velto.analyze.luminanceprofile: mean sRGB-view luminance along one axis in
// 32 bins, normalised to the brightest bin, as a curve.
#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/curve.h"
#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

// Collects a luminance sum and a pixel count for each bin while the tiles are walked, then merges
// the partial records into one total. The node divides the sums into means, scales them by the
// largest and emits them as curve points. Sum and count stay apart until the merge is done,
// because partial records may hold unequal numbers of pixels and their means could not simply be
// averaged.
struct ProfileBin {
  double sum = 0.0;
  std::uint64_t count = 0;
};
using ProfileRecord = std::array<ProfileBin, 32>;

// Bin of position `pos` along an axis of `length` (at least 1) pixels.
inline std::size_t profileBin(int pos, int length) {
  // The product is taken in 64 bits so that a large position cannot overflow. With length 100,
  // position 50 gives 1600 / 100 = bin 16. With length 4 only bins 0, 8, 16 and 24 are hit.
  const std::int64_t bin = static_cast<std::int64_t>(pos) * 32 / length;
  return static_cast<std::size_t>(bin < 0 ? 0 : bin > 31 ? 31 : bin);
}

class LuminanceProfileNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const bool horizontal = std::get<long long>(ctx.param("axis")) == 0;
    // The floor of 1 keeps the division in profileBin defined.
    const int length = std::max(horizontal ? image->desc.width : image->desc.height, 1);
    ProfileRecord total{};
    withChannelCount(image->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      total = reduceTiles(
          ctx, *image, ProfileRecord{},
          [&](const TileRegion& tile, ProfileRecord& bins) {
            EncodedTileRow<N> encoded;
            for (int y = 0; y < tile.rows; ++y) {
              const float* row = encodeTileRow<N>(tile.data + tileOffset(0, y, N), tile.columns, encoded);
              for (int x = 0; x < tile.columns; ++x) {
                const Rgba e = readRgba<N>(row + static_cast<std::size_t>(x) * N);
                // The tile origin turns the local coordinate into an image coordinate, so tiles
                // side by side feed the right bins.
                ProfileBin& bin = bins[profileBin(horizontal ? tile.x0 + x : tile.y0 + y, length)];
                bin.sum += static_cast<double>(linearLuminance(e.r, e.g, e.b));
                ++bin.count;
              }
            }
          },
          [](ProfileRecord& t, const ProfileRecord& bins) {
            for (std::size_t i = 0; i < t.size(); ++i) {
              t[i].sum += bins[i].sum;
              t[i].count += bins[i].count;
            }
          });
    });
    std::array<float, 32> means{};
    float max = 0.0f;
    for (std::size_t i = 0; i < means.size(); ++i) {
      // A bin that received no pixel, as happens on axes shorter than 32, keeps mean 0 instead of
      // dividing by zero.
      if (total[i].count > 0) means[i] = static_cast<float>(total[i].sum / static_cast<double>(total[i].count));
      // A NaN mean fails this comparison and so cannot become the maximum.
      if (means[i] > max) max = means[i];
    }
    std::vector<core::CurvePoint> points(means.size());
    // Points sit at bin centres: 0.03125 is 1/32, so x runs from 0.015625 to 0.984375. If no mean
    // is above 0, the points get 0 rather than a division by zero.
    for (std::size_t i = 0; i < means.size(); ++i) {
      // A NaN mean gives a NaN point, which the curve clamps to 0.
      points[i] = {(static_cast<float>(i) + 0.5f) * 0.03125f, max > 0.0f ? means[i] / max : 0.0f};
    }
    setTypedOutput(ctx, descriptor(), 0, core::Curve(std::move(points)));
  }
};

}  // namespace

bool registerLuminanceProfileNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.luminanceprofile", "Helligkeitsprofil",
      "Mittlere Luminanz (sRGB-Sicht) je Spalte oder Zeile, auf 32 Stützpunkte heruntergerechnet (siehe "
      "velto.analyze.histogram für die kMinGap-Begründung) und auf das Maximum normiert. Der Helligkeitsverlauf "
      "entlang einer Achse, etwa zur Vignettierungs-Analyse oder als Steuerkurve.");
  d.outputs = {{"profile", types.curve.id, false}};
  // Label order matters: evaluate reads value 0 as the horizontal axis.
  d.params = {analyzeEnum("axis", "Achse", {"Horizontal", "Vertikal"})};
  return registerAnalyzeNode<LuminanceProfileNode>(registry, d);
}

}  // namespace velto::nodes::detail
