// velto.filter.halation: the warm glow film spreads around bright, contrasty
// highlights. What lies above a soft luminance threshold is blurred at three
// growing radii (and optionally once more as a wide second bloom), tinted and
// added to the image, never screened or clamped.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/film/halation_levels.h"
#include "nodes/film/wide_gaussian.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The descriptor, evaluate and margin all look parameters up by these keys, so one constant per
// key keeps them in step.
constexpr std::string_view kThreshold = "threshold";
constexpr std::string_view kRadius = "radius";
constexpr std::string_view kSpread = "spread";
constexpr std::string_view kHue = "hue";
constexpr std::string_view kTint = "tint";
constexpr std::string_view kIntensity = "intensity";
constexpr std::string_view kTintMix = "tintMix";
constexpr std::string_view kSoftness = "softness";
constexpr std::string_view kBloom2Intensity = "bloom2Intensity";
constexpr std::string_view kBloom2Radius = "bloom2Radius";

// The bright pass: P = 1 holds L × m; P = 3 the input's colour scaled by the
// same ratio (channel 0 standing in for channels the input lacks).
template <int N, int P>
void brightTiles(runtime::EvalContext& ctx, const core::ImageBuffer& src, const std::vector<float>& luminance,
                 float threshold, core::ImageBuffer& bright) {
  const std::size_t w = static_cast<std::size_t>(src.desc.width);
  forEachOutputTile(ctx, bright, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    const std::size_t columns = static_cast<std::size_t>(tile.columns);
    for (int y = 0; y < tile.rows; ++y) {
      // The luminance plane is one contiguous row-major array for the whole picture, so a tile row
      // starts at (y0 + y) × w + x0, whereas the image samples are addressed within their tile.
      const float* __restrict lum = luminance.data() + static_cast<std::size_t>(tile.y0 + y) * w + tile.x0;
      const float* __restrict from = in + tileOffset(0, y, N);
      float* __restrict to = tile.out + tileOffset(0, y, P);
      for (std::size_t x = 0; x < columns; ++x) {
        const float l = lum[x];
        // With a threshold of 0.75 the knee is 0.375, so the weight rises from 0 at 0.375 to 1 at
        // 1.125; l = 0.75 gets weight 0.5 and v = 0.375.
        const float v = l * brightWeight(l, threshold);
        if constexpr (P == 1) {
          to[x] = v;
        } else {
          // The ratio brings back the weight, which scales all three channels alike and so keeps
          // the hue. A luminance that is zero, negative or not a number takes 0 instead of a
          // division.
          const float ratio = l > 1e-6f ? v / l : 0.0f;
          to[x * 3] = ratio * from[x * N];
          to[x * 3 + 1] = ratio * from[x * N + (N >= 2 ? 1 : 0)];
          to[x * 3 + 2] = ratio * from[x * N + (N >= 3 ? 2 : 0)];
        }
      }
    }
  });
}

// acc[(y × w + x) × P + c] += weight × level(x, y, c), fused, tile by tile.
void accumulateLevel(runtime::EvalContext& ctx, const core::ImageBuffer& level, float weight, float* acc) {
  const int across = level.tilesAcross();
  const int width = level.desc.width;
  const int height = level.desc.height;
  const std::size_t p = static_cast<std::size_t>(level.desc.channels);
  // Each tile maps to its own rectangle of acc, so the workers write disjoint samples and need no
  // lock.
  ctx.parallelFor(level.tiles.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const int x0 = static_cast<int>(t % static_cast<std::size_t>(across)) * core::kTileSize;
      const int y0 = static_cast<int>(t / static_cast<std::size_t>(across)) * core::kTileSize;
      // Tiles at the right and bottom edges may be cut by the picture, hence the minimum. The
      // count is in samples, not pixels, so one flat loop covers all channels of a row.
      const std::size_t count = static_cast<std::size_t>(std::min(core::kTileSize, width - x0)) * p;
      const int rows = std::min(core::kTileSize, height - y0);
      const float* data = level.tiles[t]->data;
      for (int y = 0; y < rows; ++y) {
        const float* __restrict from = data + tileOffset(0, y, static_cast<int>(p));
        float* __restrict to =
            acc + (static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x0)) * p;
        // The fused form rounds once; a separate multiply and add could change the last bits of
        // the result.
        for (std::size_t i = 0; i < count; ++i) to[i] = std::fma(weight, from[i], to[i]);
      }
    }
  });
}

// The mixing factors of one evaluation, which the composite workers only read. A tintMix of 1
// gives a glow of pure tint colour scaled by luminance, 0 leaves the glow its own colour.
struct Composite {
  float intensity = 0.0f;
  float bloom2 = 0.0f;
  float tintMix = 1.0f;
  std::array<float, 3> tint{1.0f, 1.0f, 1.0f};
};

// Adds the glow to the source picture. Plane a holds the summed three levels and b the second
// bloom, or null when that is off; both are contiguous with P samples per pixel, in the layout
// accumulateLevel writes.
template <int N, int P>
void compositeTiles(runtime::EvalContext& ctx, const Composite& k, const core::ImageBuffer& src, const float* a,
                    const float* b, core::ImageBuffer& out) {
  constexpr int G = N < 3 ? N : 3;
  const std::size_t w = static_cast<std::size_t>(src.desc.width);
  const float rest = 1.0f - k.tintMix;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    const std::size_t columns = static_cast<std::size_t>(tile.columns);
    for (int y = 0; y < tile.rows; ++y) {
      const std::size_t row = (static_cast<std::size_t>(tile.y0 + y) * w + static_cast<std::size_t>(tile.x0)) * P;
      const float* __restrict ga = a + row;
      const float* __restrict gb = b != nullptr ? b + row : nullptr;
      const float* __restrict from = in + tileOffset(0, y, N);
      float* __restrict to = tile.out + tileOffset(0, y, N);
      for (std::size_t x = 0; x < columns; ++x) {
        float g[P];
#pragma GCC unroll 4
        for (std::size_t c = 0; c < P; ++c) {
          // Plane a exists even when only the second bloom is on, filled with zeros, so it needs
          // no null test as gb does.
          g[c] = k.intensity * ga[x * P + c];
          if (gb != nullptr) g[c] = g[c] + k.bloom2 * gb[x * P + c];
        }
        if constexpr (P == 1) {
#pragma GCC unroll 4
          // With one plane g[0] is already a luminance and the tint mix is full, so the whole glow
          // takes the tint colour.
          for (std::size_t c = 0; c < G; ++c) to[x * N + c] = from[x * N + c] + g[0] * k.tint[c];
        } else {
          // For tintMix 0.25 and g = (0.4, 0.2, 0.1) the luminance is 0.2353 and luma 0.0588; a
          // red tint of 1 then adds 0.0588 + 0.75 × 0.4 = 0.3588 to red.
          const float luma = k.tintMix * (0.2126f * g[0] + 0.7152f * g[1] + 0.0722f * g[2]);
#pragma GCC unroll 4
          for (std::size_t c = 0; c < G; ++c) to[x * N + c] = from[x * N + c] + luma * k.tint[c] + rest * g[c];
        }
#pragma GCC unroll 4
        // Channels past the third, such as alpha, get no glow.
        for (std::size_t c = G; c < N; ++c) to[x * N + c] = from[x * N + c];
      }
    }
  });
}

// Evaluation runs in a fixed order: bright pass, three blurred levels summed into a, the optional
// second bloom in b, then the composite. A stage that yields nothing ends the evaluation before
// any output is set.
class HalationNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    Composite k;
    k.intensity = static_cast<float>(std::get<double>(ctx.param(kIntensity)));
    k.tintMix = std::clamp(static_cast<float>(std::get<double>(ctx.param(kTintMix))), 0.0f, 1.0f);
    const double softness = std::get<double>(ctx.param(kSoftness));
    k.bloom2 = static_cast<float>(std::get<double>(ctx.param(kBloom2Intensity)));
    const double bloom2Radius = std::get<double>(ctx.param(kBloom2Radius));
    // The negated tests make an intensity that is not a number count as off. With both glows off
    // the input value is passed on as it is, before any image check or allocation.
    if (!(k.intensity > 0.0f) && !(k.bloom2 > 0.0f)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const float threshold = static_cast<float>(std::get<double>(ctx.param(kThreshold)));
    const double radius = std::get<double>(ctx.param(kRadius));
    const double spread = std::get<double>(ctx.param(kSpread));
    k.tint = halationTint(std::get<double>(ctx.param(kHue)), std::get<double>(ctx.param(kTint)));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // A full tint needs nothing but the glow's luminance, so one plane replaces three and the
    // blurs handle a third of the samples.
    const bool colour = k.tintMix < 1.0f;
    const int planes = colour ? 3 : 1;
    const int channels = src->desc.channels;
    // Each factor is widened before multiplying, so the product of a large picture does not
    // overflow int.
    const std::size_t samples = static_cast<std::size_t>(src->desc.width) *
                                static_cast<std::size_t>(src->desc.height) * static_cast<std::size_t>(planes);

    std::optional<core::ImageBuffer> bright;
    {
      // The inner block ends the life of this plane before the glow planes are allocated, which
      // lowers the peak memory.
      std::vector<float> luminance;
      try {
        // Running out of memory shows up here as an exception, unlike in the helpers below that
        // return an empty result, so it is turned into a node error at this point.
        luminance = extractLuminancePlane(ctx, *src);
      } catch (const std::bad_alloc&) {
        reportImageTooLarge(ctx, descriptor(), src->desc.width, src->desc.height, 1);
        return;
      }
      core::ImageDesc brightDesc = src->desc;
      brightDesc.channels = planes;
      bright = makeOutputImage(ctx, descriptor(), brightDesc);
      if (!bright) return;
      withChannelCount(channels, [&](auto n) {
        constexpr int N = decltype(n)::value;
        if constexpr (N >= 1) {
          if (colour) {
            brightTiles<N, 3>(ctx, *src, luminance, threshold, *bright);
          } else {
            brightTiles<N, 1>(ctx, *src, luminance, threshold, *bright);
          }
        }
      });
    }

    std::unique_ptr<float[]> a = allocateSamples(ctx, descriptor(), samples);
    if (!a) return;
    // accumulateLevel adds to what is there, so the plane has to start at zero.
    std::fill(a.get(), a.get() + samples, 0.0f);
    if (k.intensity > 0.0f) {
      const std::array<float, 3> weights = halationLevelWeights(softness);
      // Radius 20 and spread 2 give 20, 40 and 80, which at render scale 1 means standard
      // deviations of 10, 20 and 40 pixels.
      const double radii[3] = {radius, radius * spread, radius * (spread * spread)};
      for (int level = 0; level < 3; ++level) {
        // Each level blurs the bright pass itself, not the level before, so the radii do not
        // compound. The blurred image dies with the iteration, so one at most is held at a time.
        const std::optional<core::ImageBuffer> blurred =
            blurHalationLevel(ctx, descriptor(), *bright, radii[level]);
        if (!blurred) return;
        accumulateLevel(ctx, *blurred, weights[static_cast<std::size_t>(level)], a.get());
      }
    }
    std::unique_ptr<float[]> b;
    if (k.bloom2 > 0.0f) {
      b = allocateSamples(ctx, descriptor(), samples);
      if (!b) return;
      std::fill(b.get(), b.get() + samples, 0.0f);
      const std::optional<core::ImageBuffer> blurred = blurHalationLevel(ctx, descriptor(), *bright, bloom2Radius);
      if (!blurred) return;
      accumulateLevel(ctx, *blurred, 1.0f, b.get());
    }
    // No blur is left to do, so the bright pass is released before the output image is allocated.
    bright.reset();

    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    withChannelCount(channels, [&](auto n) {
      constexpr int N = decltype(n)::value;
      if constexpr (N >= 1) {
        if (colour) {
          compositeTiles<N, 3>(ctx, k, *src, a.get(), b.get(), *out);
        } else {
          compositeTiles<N, 1>(ctx, k, *src, a.get(), b.get(), *out);
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // The blur reaches about 3σ with σ = radius × scale / 2, hence the factor 1.5. Radius 20, spread
  // 2 and scale 1 without a second bloom give m = 80 and 120 pixels for blurMargin. The third
  // level decides because the slider keeps spread at 1 or more. This must follow any change to the
  // radii in evaluate.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    // The cast to float matches evaluate, so a value that rounds to zero there also counts as off
    // here.
    const bool glow = static_cast<float>(viewDouble(view, kIntensity)) > 0.0f;
    const bool bloom2 = static_cast<float>(viewDouble(view, kBloom2Intensity)) > 0.0f;
    if (!glow && !bloom2) return 0;
    const double spread = viewDouble(view, kSpread);
    double m = viewDouble(view, kRadius) * (spread * spread);
    if (bloom2) m = std::max(m, viewDouble(view, kBloom2Radius));
    return blurMargin(1.5 * m * static_cast<double>(view.scale));
  }
};

runtime::ParamSpec slider(std::string_view key, const char* label, double value, double min, double max,
                          const char* unit = "") {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
          .min = min, .max = max, .uiHint = "slider", .unit = unit};
}

}  // namespace

// Softness shifts weight from the narrowest level to the widest without changing the total: −1
// gives 0.7, 0.3, 0 and 1 gives 0.3, 0.3, 0.4. The clamp keeps the last weight from going
// negative.
std::array<float, 3> halationLevelWeights(double softness) {
  const float soft = std::clamp(static_cast<float>(softness), -1.0f, 1.0f);
  return {static_cast<float>(0.5 - 0.2 * static_cast<double>(soft)), 0.3f,
          static_cast<float>(0.2 + 0.2 * static_cast<double>(soft))};
}

std::array<float, 3> halationTint(double hue, double tint) {
  const float s = std::clamp(static_cast<float>(tint), 0.0f, 1.0f);
  // The negated test also sends a tint that is not a number to white.
  if (!(s > 0.0f)) return {1.0f, 1.0f, 1.0f};
  // A hue that is not a number counts as 0.
  const double h = hue > 0.0 ? std::min(hue, 360.0) : 0.0;
  const float h6 = 6.0f * static_cast<float>(h / 360.0);
  const float whole = std::floor(h6);
  // Hue 360 gives h6 = 6, and the modulo folds it back to sector 0 with f = 0, the same colour as
  // hue 0.
  const int sector = static_cast<int>(whole) % 6;
  const float f = h6 - whole;
  // Within a sector one channel stays at 1, one at the floor p, and the third falls along q or
  // rises along u. Hue 15 and tint 0.85 give h6 = 0.25, sector 0 and u = 1 − 0.85 × 0.75 = 0.3625,
  // so the colour is (1, 0.3625, 0.15).
  const float p = 1.0f - s;
  const float q = 1.0f - s * f;
  const float u = 1.0f - s * (1.0f - f);
  switch (sector) {
    case 0: return {1.0f, u, p};
    case 1: return {q, 1.0f, p};
    case 2: return {p, 1.0f, u};
    case 3: return {p, q, 1.0f};
    case 4: return {u, p, 1.0f};
    default: return {1.0f, p, q};
  }
}

std::optional<core::ImageBuffer> blurHalationLevel(runtime::EvalContext& ctx,
                                                   const runtime::NodeDescriptor& descriptor,
                                                   const core::ImageBuffer& src, double radius) {
  // Radii are given at render scale 1; scaling them here keeps the glow the same size relative to
  // the picture at other scales.
  const double sigma = radius * static_cast<double>(ctx.renderScale()) * 0.5;
  // An empty result is a failure, while a radius of 0 is the valid case of no blur; the two tests
  // below must stay apart.
  const std::optional<int> r = gaussianKernelRadius(ctx, descriptor, sigma);
  if (!r) return std::nullopt;
  if (*r <= 0) return core::ImageBuffer(src);
  return blurSampledGaussian(ctx, descriptor, src, sigma, *r);
}

bool registerHalationNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.halation";
  d.displayName = "Halation";
  d.category = "Filter";
  d.description =
      "Simuliert den warmen/rötlichen Streu-Glow von Filmmaterial an kontrastreichen Lichtern: Lichter über dem "
      "Schwellenwert werden mehrstufig weichgezeichnet, eingefärbt und additiv zurückgemischt.";
  d.version = {0, 2, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      slider(kThreshold, "Schwellenwert", 0.75, 0.0, 4.0),
      slider(kRadius, "Radius", 20.0, 0.0, 500.0, "px"),
      slider(kSpread, "Streuung", 2.0, 1.0, 4.0),
      slider(kHue, "Farbton", 15.0, 0.0, 360.0, "°"),
      slider(kTint, "Sättigung", 0.85, 0.0, 1.0),
      slider(kIntensity, "Stärke", 0.5, 0.0, 2.0),
      slider(kTintMix, "Farbanteil", 1.0, 0.0, 1.0),
      slider(kSoftness, "Weichheit", 0.0, -1.0, 1.0),
      slider(kBloom2Intensity, "Zweites Bloom Stärke", 0.0, 0.0, 2.0),
      slider(kBloom2Radius, "Zweites Bloom Radius", 120.0, 0.0, 500.0, "px"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HalationNode>(d));
}

}  // namespace velto::nodes::detail
