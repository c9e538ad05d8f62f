// velto.filter.levels: the basic levels correction, input range to [0, 1],
// gamma, then the output range. A point operation with a GPU path.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/basic/pixel_math.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/power_curve.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The same constants name the parameters in readMapping and in the registration, so a lookup
// cannot drift from its spec.
constexpr std::string_view kInBlack = "inBlack";
constexpr std::string_view kInWhite = "inWhite";
constexpr std::string_view kGamma = "gamma";
constexpr std::string_view kOutBlack = "outBlack";
constexpr std::string_view kOutWhite = "outWhite";

// Shared by the CPU and GPU paths, so both start from the same mapping. std::get<double> needs
// each parameter to hold a double, which the double defaults in the registration match.
LevelsMapping readMapping(const runtime::EvalContext& ctx) {
  const double inBlack = std::get<double>(ctx.param(kInBlack));
  const double inWhite = std::get<double>(ctx.param(kInWhite));
  const double gamma = std::get<double>(ctx.param(kGamma));
  const double outBlack = std::get<double>(ctx.param(kOutBlack));
  const double outWhite = std::get<double>(ctx.param(kOutWhite));
  return LevelsMapping::from(inBlack, inWhite, gamma, outBlack, outWhite);
}

// The mapping over the colour samples, compiled for one form of it.
template <bool Threshold, bool Curved>
void mapLevels(runtime::EvalContext& ctx, const LevelsMapping& mapping, const core::ImageBuffer& src,
               core::ImageBuffer& out) {
  mapSamples(ctx, src, out, colourChannelCount(src.desc.channels),
             [m = mapping](float v) { return m.applyAs<Threshold, Curved>(v); });
}

// The curved form, the common one, a row at a time: the normalised colour
// samples in double, then gamma and output range over them on the vectorised
// power curve, which gives the floats applyAs gives. The alpha of a
// four-channel image passes through and never goes through the curve.
void mapLevelsCurve(runtime::EvalContext& ctx, const LevelsMapping& mapping, const core::ImageBuffer& src,
                    core::ImageBuffer& out) {
  // Built once before the tile loop and only used through its row function by the tiles.
  const PowerCurve curve(mapping.invGamma, mapping.outRange, mapping.outBlack);
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr std::size_t N = decltype(channels)::value;
    // For one to three channels this equals N and every channel counts as colour; for four it is
    // 3, which leaves the alpha out.
    constexpr std::size_t kColours = std::min<std::size_t>(N, 3);
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      const LevelsMapping m = mapping;
      const float* in = src.tiles[tile.index]->data;
      const auto columns = static_cast<std::size_t>(tile.columns);
      // One row of scratch per tile call. Three values a pixel are enough in both branches,
      // because the four-channel one packs only its colours.
      double t[core::kTileSize * 3];
      float mapped[core::kTileSize * 3];
      for (int y = 0; y < tile.rows; ++y) {
        const float* __restrict from = in + tileOffset(0, y, N);
        float* __restrict to = tile.out + tileOffset(0, y, N);
        if constexpr (N == kColours) {
          // The false form, without the threshold, is right here because evaluate sends degenerate
          // mappings to mapLevels instead.
          for (std::size_t i = 0; i < columns * N; ++i) t[i] = m.normalised<false>(from[i]);
          curve.applyRow(t, to, columns * N);
        } else {
          for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 3
            for (std::size_t c = 0; c < 3; ++c) t[x * 3 + c] = m.normalised<false>(from[x * 4 + c]);
          }
          // The curve writes to a buffer of its own since its samples are packed three to a pixel
          // while the output has four. Pixel 2 is read from from[8] to from[10], sits at t[6] to
          // t[8], and goes back to to[8] to to[10].
          curve.applyRow(t, mapped, columns * 3);
          for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 3
            for (std::size_t c = 0; c < 3; ++c) to[x * 4 + c] = mapped[x * 3 + c];
            to[x * 4 + 3] = from[x * 4 + 3];
          }
        }
      }
    });
  });
}

// Evaluates on the CPU through one of four routes, or on the GPU through a kernel fed from the
// same parameters.
class LevelsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const LevelsMapping mapping = readMapping(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // The output takes the input's description, so size and channel count carry over. In the curve
    // path every channel of each pixel is written, alpha included, so it does not rely on the
    // tiles' initial contents.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;

    // Both properties hold for the whole image, so they are tested once here and become template
    // arguments instead of branches per sample.
    const bool threshold = mapping.degenerate;
    const bool curved = mapping.curved();
    if (threshold && curved) {
      mapLevels<true, true>(ctx, mapping, *src, *out);
    } else if (threshold) {
      mapLevels<true, false>(ctx, mapping, *src, *out);
    } else if (curved) {
      // Only this route uses the row-wise power curve; a threshold with a curve stays on the
      // per-sample form above.
      mapLevelsCurve(ctx, mapping, *src, *out);
    } else {
      mapLevels<false, false>(ctx, mapping, *src, *out);
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const LevelsMapping m = readMapping(ctx);
    // The kernel receives these by position, so the order is part of its interface. The integers
    // are bit-cast to keep their bit pattern: a converted 1 would arrive as the bits of 1.0f. The
    // doubles are narrowed to float, and no flag for the curve is sent, only invGamma.
    const std::vector<float> uniforms = {
        std::bit_cast<float>(std::uint32_t{0}),
        std::bit_cast<float>(std::uint32_t{m.degenerate ? 1u : 0u}),
        static_cast<float>(m.inBlack),
        static_cast<float>(m.inWhite),
        static_cast<float>(m.range),
        static_cast<float>(m.invGamma),
        static_cast<float>(m.outBlack),
        static_cast<float>(m.outWhite),
    };
    // The returned flag is passed on as it is, so the caller learns the outcome of the kernel run.
    return runGpuNodeKernel(ctx, descriptor(), "velto.filter.levels", uniforms);
  }

  // Levels maps each sample by itself, whichever route is taken.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

// Describes the node and hands the same descriptor to the registry and to the factory that creates
// instances.
bool registerLevelsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // Builds the spec of a parameter bounded to 0 through 1, shared by the four black and white
  // points.
  auto unitRange = [](std::string_view key, const char* label, double value, const char* hint) {
    return runtime::ParamSpec{.key = std::string(key), .label = label, .kind = runtime::ParamKind::Float,
                              .defaultValue = value, .min = 0.0, .max = 1.0, .uiHint = hint};
  };
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.levels";
  d.displayName = "Tonwertkorrektur (alt)";
  d.category = "Filter";
  d.description =
      "Passt Schwarz-/Weißpunkt und Gamma des Bildes an. Der Standardknoten für Kontrast- und "
      "Helligkeitskorrekturen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The bounds apply to each parameter separately, so inBlack can reach or pass inWhite, and
  // readMapping hands such a pair on unchanged. Gamma starts at 0.1, which keeps its reciprocal
  // finite and at most 10.
  d.params = {
      unitRange(kInBlack, "Eingang Schwarz", 0.0, "range"),
      unitRange(kInWhite, "Eingang Weiß", 1.0, "wrap"),
      {.key = std::string(kGamma), .label = "Gamma", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.1, .max = 10.0},
      unitRange(kOutBlack, "Ausgang Schwarz", 0.0, "range"),
      unitRange(kOutWhite, "Ausgang Weiß", 1.0, "wrap"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LevelsNode>(d));
}

}  // namespace velto::nodes::detail
