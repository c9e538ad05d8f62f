// velto.filter.vignette: darkens or lightens the border around a free centre,
// round or elliptical, in one of three blend modes, with an optional dither
// against banding once the result is quantised to 8 bits. The effect depends
// on the pixel position and the image size, so the node marks itself as
// needing the whole image: a LUT bake would otherwise capture the vignette of
// the lattice image, and a region run would centre it on the crop.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/film/lens_effects.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Weights each pixel by its distance from a centre and applies one of three blends according to
// that weight. evaluate gathers the parameters, derives the geometry from the image size and
// starts the vignetteTiles instantiation for the channel count and blend. For each tile row,
// rowWeights fills a buffer of weights, the blend writes the samples, and the dither then adjusts
// the written ones in place. The GPU path uses the same vignetteGeometry and packs its result with
// vignetteUniforms. At amount 0 both paths hand the input on.
constexpr std::string_view kAmount = "amount";
constexpr std::string_view kShape = "shape";
constexpr std::string_view kCenterX = "centerX";
constexpr std::string_view kCenterY = "centerY";
constexpr std::string_view kSize = "size";
constexpr std::string_view kSoftness = "softness";
constexpr std::string_view kBlend = "blend";
constexpr std::string_view kDither = "dither";

// Dither seeds, one pair per colour channel.
constexpr std::array<std::array<std::uint32_t, 2>, 3> kDitherSeeds = {
    {{0x27D4EB2Fu, 0xB700C98Bu}, {0x777EC18Du, 0x06AA9FE9u}, {0xC72897EBu, 0x56547647u}}};

// Alternates xor-shifts with multiplications by odd constants; each step is reversible, so
// distinct inputs keep distinct outputs. The arithmetic is unsigned so that overflow wraps instead
// of being undefined.
inline std::uint32_t mixBits(std::uint32_t v) {
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  v ^= v >> 12;
  v *= 0x297A2D39u;
  v ^= v >> 15;
  return v;
}

// Dropping 8 bits leaves 24, which a float holds exactly, so scaling by 2^−24 gives at most 1 −
// 2^−24 and never rounds up to 1.
inline float uniformOf(std::uint32_t v) { return static_cast<float>(mixBits(v) >> 8) * (1.0f / 16777216.0f); }

// The triangular dither of channel c at a pixel, in [−1/255, 1/255): a
// stateless hash of the global position, the same on every tiling.
inline float ditherNoise(std::uint32_t hash, int c) {
  const auto& seeds = kDitherSeeds[static_cast<std::size_t>(c)];
  // Subtracting one uniform value from another gives a triangular distribution centred on 0. The
  // seed pair gives each colour channel its own pattern from one shared pixel hash.
  return (uniformOf(hash ^ seeds[0]) - uniformOf(hash ^ seeds[1])) / 255.0f;
}

// Expects global coordinates, not tile-local ones. The casts before multiplying avoid signed
// overflow, and the added constant keeps pixel (0, 0) from hashing to 0.
inline std::uint32_t pixelHash(int x, int y) {
  return (static_cast<std::uint32_t>(x) * 0x9E3779B1u) ^ (static_cast<std::uint32_t>(y) * 0xC2B2AE35u + 0xD1CBA227u);
}

struct Settings {
  float amount = 0.0f;
  bool elliptical = false;
  long long blend = 0;
  bool dither = false;
  VignetteGeometry g;
  float halfWidth = 0.0f;
  float halfHeight = 0.0f;
};

// The weights of one tile row: t² (3 − 2t) with t the normalised radius past
// `size`, over the transition width.
inline void rowWeights(const Settings& s, int x0, int y, int columns, float* w) {
  const float dy = static_cast<float>(y) + 0.5f - s.g.centreY;
  if (s.elliptical) {
    const float ny = dy / s.halfHeight;
    for (int i = 0; i < columns; ++i) {
      const float nx = (static_cast<float>(x0 + i) + 0.5f - s.g.centreX) / s.halfWidth;
      // The factor is 1/√2: with the centre in the middle, an image corner has nx = ny = 1, so r
      // is 1 there, as in the round shape.
      const float r = std::sqrt(nx * nx + ny * ny) * 0.70710677f;
      float t = (r - s.g.size) / s.g.softness;
      t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
      w[i] = t * t * (3.0f - 2.0f * t);
    }
  } else {
    for (int i = 0; i < columns; ++i) {
      const float dx = static_cast<float>(x0 + i) + 0.5f - s.g.centreX;
      const float r = std::sqrt(dx * dx + dy * dy) / s.g.halfDiagonal;
      // At size 0.4 and softness 0.5 the transition width is 0.6: r = 0.7 gives t = 0.5 and weight
      // 0.5, and r = 1 gives full weight. Inside r = 0.4 the weight is exactly 0, which
      // vignetteTiles relies on to leave pixels alone.
      float t = (r - s.g.size) / s.g.softness;
      t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
      w[i] = t * t * (3.0f - 2.0f * t);
    }
  }
}

// The colour factor or target of one pixel by blend mode.
struct Multiply {
  float amount;
  // At full weight, amount −1 gives a factor of 0 and amount 1 doubles the value.
  float operator()(float v, float w) const { return v * (amount * w + 1.0f); }
};
struct Exposure {
  float amount;
  // Full weight reaches four stops: amount 1 multiplies by 16, while amount −0.5 at weight 0.5 is
  // one stop down and halves the value.
  float operator()(float v, float w) const { return v * std::exp2(4.0f * amount * w); }
};
struct Fade {
  float amount;
  float operator()(float v, float w) const {
    // The sign picks the target and the magnitude how far to go: at amount −0.5 and full weight,
    // 0.8 fades to 0.4.
    const float target = amount >= 0.0f ? 1.0f : 0.0f;
    return v + (target - v) * w * std::fabs(amount);
  }
};

// N is the sample stride as well as the channel count, so it must match both images. Blend is a
// type so that the mode is chosen once, not per sample.
template <int N, class Blend>
void vignetteTiles(runtime::EvalContext& ctx, const Settings& s, const Blend blend, const core::ImageBuffer& src,
                   core::ImageBuffer& out) {
  constexpr int M = N < 3 ? N : 3;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    const auto columns = static_cast<std::size_t>(tile.columns);
    float w[core::kTileSize];
    for (int r = 0; r < tile.rows; ++r) {
      const int y = tile.y0 + r;
      rowWeights(s, tile.x0, y, tile.columns, w);
      const float* __restrict from = in + tileOffset(0, r, N);
      float* __restrict to = tile.out + tileOffset(0, r, N);
      for (std::size_t x = 0; x < columns; ++x) {
        const float wx = w[x];
#pragma GCC unroll 4
        for (std::size_t c = 0; c < M; ++c) {
          const float v = from[x * N + c];
          // Weight 0 copies the value as it is. Fade would otherwise turn an infinite value into
          // NaN through infinity times 0.
          to[x * N + c] = wx > 0.0f ? blend(v, wx) : v;
        }
#pragma GCC unroll 4
        // Channels past the third are copied without vignette or dither. The output is allocated
        // for overwriting, so leaving this out would leave them unset.
        for (std::size_t c = M; c < N; ++c) to[x * N + c] = from[x * N + c];
      }
      if (!s.dither) continue;
      for (std::size_t x = 0; x < columns; ++x) {
        if (!(w[x] > 0.0f)) continue;
        const std::uint32_t hash = pixelHash(tile.x0 + static_cast<int>(x), y);
        for (int c = 0; c < M; ++c) {
          float& v = to[x * N + static_cast<std::size_t>(c)];
          // Zero and negative values are left alone, so black stays black instead of picking up
          // noise.
          if (!(v > 0.0f)) continue;
          // Noise is added to the encoded value, where 8-bit steps are equally spaced, and scaled
          // by the weight so that it fades out with the vignette.
          v = decodeSrgbMirrored(encodeSrgbMirrored(v) + w[x] * ditherNoise(hash, c));
        }
      }
    }
  });
}

class VignetteNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    Settings s;
    s.amount = static_cast<float>(std::get<double>(ctx.param(kAmount)));
    // Tested before the image is checked, so whatever sits at the input is forwarded, and the
    // dither does not run either.
    if (s.amount == 0.0f) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    s.elliptical = std::get<long long>(ctx.param(kShape)) != 0;
    s.blend = std::get<long long>(ctx.param(kBlend));
    const auto centerX = static_cast<float>(std::get<double>(ctx.param(kCenterX)));
    const auto centerY = static_cast<float>(std::get<double>(ctx.param(kCenterY)));
    const auto size = static_cast<float>(std::get<double>(ctx.param(kSize)));
    const auto softness = static_cast<float>(std::get<double>(ctx.param(kSoftness)));
    s.dither = std::get<bool>(ctx.param(kDither));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const auto width = static_cast<float>(src->desc.width);
    const auto height = static_cast<float>(src->desc.height);
    s.g = vignetteGeometry(centerX, centerY, size, softness, width, height);
    s.halfWidth = 0.5f * width;
    s.halfHeight = 0.5f * height;
    // The tile loop writes every sample inside the image.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        if (s.blend == 0) {
          vignetteTiles<N>(ctx, s, Multiply{s.amount}, *src, *out);
        } else if (s.blend == 1) {
          vignetteTiles<N>(ctx, s, Exposure{s.amount}, *src, *out);
        } else {
          vignetteTiles<N>(ctx, s, Fade{s.amount}, *src, *out);
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (ctx.gpuBackend() == nullptr) return false;
    const auto amount = static_cast<float>(std::get<double>(ctx.param(kAmount)));
    if (amount == 0.0f) return forwardGpuInput(ctx, 0);
    const std::optional<ImageShape> shape = usableImageShape(ctx.input(0));
    if (!shape) return false;
    const auto width = static_cast<float>(shape->width);
    const auto height = static_cast<float>(shape->height);
    const VignetteGeometry g = vignetteGeometry(static_cast<float>(std::get<double>(ctx.param(kCenterX))),
                                                static_cast<float>(std::get<double>(ctx.param(kCenterY))),
                                                static_cast<float>(std::get<double>(ctx.param(kSize))),
                                                static_cast<float>(std::get<double>(ctx.param(kSoftness))), width,
                                                height);
    const std::vector<float> words =
        vignetteUniforms(amount, static_cast<std::int32_t>(std::get<long long>(ctx.param(kShape))),
                         static_cast<std::int32_t>(std::get<long long>(ctx.param(kBlend))),
                         std::get<bool>(ctx.param(kDither)), g, width, height);
    return runGpuNodeKernel(ctx, descriptor(), "velto.filter.vignette", words);
  }

  // Reads no neighbours; NeedsWholeImage keeps it from region runs and bakes.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

runtime::ParamSpec slider(std::string_view key, const char* label, double value, double min, double max) {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
          .min = min, .max = max, .uiHint = "slider"};
}

// The first label is the default, and a label's position is the value evaluate compares against,
// so the order must stay fixed.
runtime::ParamSpec options(std::string_view key, const char* label, std::vector<std::string> labels) {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
          .enumLabels = std::move(labels)};
}

}  // namespace

VignetteGeometry vignetteGeometry(float centerX, float centerY, float size, float softness, float width,
                                  float height) {
  VignetteGeometry g;
  g.centreX = centerX * width;
  g.centreY = centerY * height;
  g.halfDiagonal = 0.5f * std::sqrt(width * width + height * height);
  g.size = size;
  // Never below 0.02, so rowWeights can divide by it: softness 0.5 gives 0.6, while 0.01 gives
  // 0.012 and is raised.
  g.softness = std::max(1.2f * softness, 0.02f);
  return g;
}

// The order is the word layout handed to the kernel, so it must not change on one side only.
// bit_cast keeps the integers' bit patterns: shape 1 travels as the word 0x00000001, not as 1.0f.
// The closing 0 brings the list to twelve words.
std::vector<float> vignetteUniforms(float amount, std::int32_t shape, std::int32_t blend, bool dither,
                                    const VignetteGeometry& g, float width, float height) {
  return {amount,
          std::bit_cast<float>(shape),
          std::bit_cast<float>(blend),
          std::bit_cast<float>(std::int32_t{dither ? 1 : 0}),
          g.centreX,
          g.centreY,
          g.halfDiagonal,
          g.size,
          g.softness,
          width,
          height,
          0.0f};
}

bool registerVignetteNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.vignette";
  d.displayName = "Vignette";
  d.category = "Filter";
  d.description =
      "Dunkelt den Bildrand ab oder hellt ihn auf, rund oder elliptisch, mit freiem Mittelpunkt und weichem "
      "Übergang. Ein Dither verhindert Banding in 8 Bit. Stärke 0 ändert nichts.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      slider(kAmount, "Stärke", 0.0, -1.0, 1.0),
      options(kShape, "Form", {"Rund", "Elliptisch"}),
      slider(kCenterX, "Mittelpunkt X", 0.5, 0.0, 1.0),
      slider(kCenterY, "Mittelpunkt Y", 0.5, 0.0, 1.0),
      slider(kSize, "Größe", 0.4, 0.0, 1.5),
      slider(kSoftness, "Weichheit", 0.5, 0.0, 1.0),
      options(kBlend, "Mischmodus", {"Multiplizieren", "Belichtung", "Überblenden"}),
      {.key = std::string(kDither), .label = "Dither", .kind = runtime::ParamKind::Bool, .defaultValue = true},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<VignetteNode>(d));
}

}  // namespace velto::nodes::detail
