// velto.freq.split: separates an image into a low band (a Gaussian blur, a
// median, or a median applied only where it differs strongly from the image)
// and a high band, the detail centred on a neutral grey, so both can be edited
// apart and put back together by the frequency merge node. Channels past the
// third (alpha) are carried unchanged in both bands.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/gaussian_blur.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/filter/filter_luminance.h"
#include "nodes/filter/freq_gray_basis.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/median_filter.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kRadius = "radius";
constexpr std::string_view kGrayBasis = "grayBasis";
constexpr std::string_view kLowFilter = "lowFilter";
constexpr std::string_view kDustThreshold = "dustThreshold";

// These are positions in the lowFilter parameter's enumLabels, so reordering the labels would
// change which filter runs. Position 1, the plain median, has no constant here and appears as a
// literal in margin().
constexpr long long kGaussian = 0;
constexpr long long kDust = 2;

// round(radius × scale) with halves away from zero, 0 for negative or
// non-numeric products, bounded like the Gaussian's support.
int medianRadius(double radius, float scale) {
  const double x = radius * static_cast<double>(scale);
  if (!(x > 0.0)) return 0;
  // The bound is applied before the conversion because a double outside the range of int has no
  // defined result. A radius of 10 at scale 0.25 gives 2.5 and so a median radius of 3.
  return static_cast<int>(std::round(std::min(x, static_cast<double>(kMaxGaussianSupport))));
}

// Blends the median into the image where they differ by more than t: none up
// to t, all from 2t on, a smoothstep between.
void blendDust(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& low, float t) {
  const int n = src.desc.channels;
  // The floor keeps the division below defined when t is 0; without it, two equal pixels would
  // give 0 / 0 and spread a NaN into the low band.
  const float scale = std::max(t, 0.000001f);
  forEachOutputTile(ctx, low, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    for (int y = 0; y < tile.rows; ++y) {
      for (int x = 0; x < tile.columns; ++x) {
        const std::size_t k = tileOffset(x, y, n);
        const float* s = in + k;
        // On entry the tile of low holds the median, and the blend overwrites it in place, so d
        // has to be formed before the first sample is written.
        float* m = tile.out + k;
        const float d = n >= 3 ? std::fabs(filterLuminance(s) - filterLuminance(m)) : std::fabs(s[0] - m[0]);
        // With t = 0.05, a difference of 0.05 gives u = 0, 0.075 gives u = 0.5 and w = 0.5, and
        // 0.1 or more gives the full median.
        const float u = std::clamp((d - t) / scale, 0.0f, 1.0f);
        const float w = u * u * (3.0f - 2.0f * u);
        // One weight serves all colour channels, so a pixel is replaced as a whole. At w = 0 the
        // result is the source sample itself, which later leaves the high band at neutral grey
        // there.
        for (int c = 0; c < std::min(n, 3); ++c) m[c] = std::fma(w, m[c] - s[c], s[c]);
      }
    }
  });
}

class FreqSplitNode final : public runtime::INode {
 public:
  using INode::INode;

  // Output 0 is the low band and output 1 the high band. The high band is formed from the finished
  // low band, so whatever alters low must run before the last tile loop, or merging the two would
  // no longer give the source.
  void evaluate(runtime::EvalContext& ctx) override {
    const double radius = std::get<double>(ctx.param(kRadius));
    const float scale = ctx.renderScale();
    const long long basis = std::get<long long>(ctx.param(kGrayBasis));
    const long long lowFilter = std::get<long long>(ctx.param(kLowFilter));
    const GaussianSupport gauss = gaussianSupport(radius, scale);
    const int rm = medianRadius(radius, scale);
    // The filters reach differently far for one radius setting: 0.4 at scale 1 gives a Gaussian
    // support of ⌈0.6⌉ = 1 but a median radius of 0, which takes the shortcut below.
    const int r = lowFilter == kGaussian ? gauss.radius : rm;
    const float grey = basis == 1 ? kSrgbNeutralGrey : kLinearNeutralGrey;

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int n = src->desc.channels;
    const int colour = colourChannelCount(n);
    std::optional<core::ImageBuffer> high = makeOutputImage(ctx, descriptor(), src->desc);
    if (!high) return;

    // With nothing to filter, the low band is the input value itself and the high band is flat
    // grey, so a merge on the same basis adds no detail to low.
    if (r <= 0) {
      forEachOutputTile(ctx, *high, [&](const TileSpan& tile) {
        const float* in = src->tiles[tile.index]->data;
        for (int y = 0; y < tile.rows; ++y) {
          for (int x = 0; x < tile.columns; ++x) {
            const std::size_t k = tileOffset(x, y, n);
            for (int c = 0; c < n; ++c) tile.out[k + c] = c < colour ? grey : in[k + c];
          }
        }
      });
      ctx.setOutput(0, core::Value(ctx.input(0)));
      setImageOutput(ctx, descriptor(), 1, std::move(*high));
      return;
    }

    core::ImageBuffer low = lowFilter == kGaussian
                                ? applyGaussianBlur(ctx, *src, sampledGaussianKernel(gauss.sigma, r), r)
                                : applyMedianFilter(ctx, *src, rm, colour);
    // The dust blend works per pixel on the median result, so it needs no reach beyond the
    // median's own.
    if (lowFilter == kDust) {
      blendDust(ctx, *src, low, static_cast<float>(std::get<double>(ctx.param(kDustThreshold))));
    }

    const bool srgb = basis == 1;
    forEachOutputTile(ctx, *high, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      // The loop runs over the tiles of high but also writes the low tile at the same place. The
      // offset k is used for source, low and high alike, so all three must keep the same size and
      // channel count.
      float* lo = low.mutableTile(tile.tx, tile.ty)->mutableData();
      for (int y = 0; y < tile.rows; ++y) {
        for (int x = 0; x < tile.columns; ++x) {
          const std::size_t k = tileOffset(x, y, n);
          for (int c = 0; c < colour; ++c) {
            const float s = in[k + c];
            // In linear values s = 0.8 over a low of 0.6 gives 0.7, and the merge returns 0.6 +
            // (0.7 − 0.5) = 0.8. The linear band is not clamped, while the sRGB one is held to [0,
            // 1], so encoded differences beyond ±0.5 saturate.
            tile.out[k + c] = srgb ? frequencyDecodeClamped(frequencyEncode(s) - frequencyEncode(lo[k + c]) + 0.5f)
                                   : (s - lo[k + c]) + 0.5f;
          }
          for (int c = colour; c < n; ++c) {
            // The Gaussian also blurs alpha, so the source's samples are put back into low here as
            // well as copied to high.
            lo[k + c] = in[k + c];
            tile.out[k + c] = in[k + c];
          }
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(low));
    setImageOutput(ctx, descriptor(), 1, std::move(*high));
  }

  std::optional<int> margin(const runtime::ParamView& view) const override {
    const long long lowFilter = viewInt(view, kLowFilter);
    // Must follow the radii evaluate() uses: radius 10 at scale 1 reaches 10 pixels with a median
    // but 15 with the Gaussian.
    if (lowFilter == 1 || lowFilter == kDust) return medianRadius(viewDouble(view, kRadius), view.scale);
    return gaussianMargin(view, kRadius);
  }
};

}  // namespace

bool registerFreqSplitNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.freq.split";
  d.displayName = "Frequenztrennung";
  d.category = "Frequency";
  d.description =
      "Trennt das Bild in einen Tiefpass (low) und einen Hochpass (high, auf Mittelgrau). Beide lassen sich mit "
      "normalen Nodes einzeln bearbeiten, etwa für Hautretusche. Das Gegenstück zu Frequenzvereinigung.";
  d.version = {0, 4, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"low", types.image.id, false}, {"high", types.image.id, false}};
  // The order of the enum labels is the meaning of the stored numbers. In grayBasis, 1 selects the
  // sRGB grey, and the merge node lists the same two labels, so both nodes must be set alike to
  // invert each other.
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 10.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider"},
      {.key = std::string(kGrayBasis), .label = "Neutralgrau", .kind = runtime::ParamKind::Enum,
       .defaultValue = 0LL, .enumLabels = {"Linear (bit-exakt)", "Photoshop (sRGB)"}},
      {.key = std::string(kLowFilter), .label = "Trennung", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Gauß", "Median", "Staub & Kratzer"}},
      {.key = std::string(kDustThreshold), .label = "Staub-Schwelle", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.05, .min = 0.001, .max = 1.0, .uiHint = "slider", .auxTextA = std::string(kLowFilter),
       .auxValuesA = {kDust}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FreqSplitNode>(d));
}

}  // namespace velto::nodes::detail
