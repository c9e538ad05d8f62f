// velto.filter.filmlook: a complete analogue film look from one film stock:
// colour character (warmth, saturation, matrix, split tint) and tone curve,
// the stock's grain, and for the stock that has it a red halation glow around
// highlights; `strength` blends the finished look against the input.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/color/srgb_row_transfer.h"
#include "core/curve.h"
#include "core/scratch_buffer.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/film/grain_field.h"
#include "nodes/film/grain_presets.h"
#include "nodes/film/wide_gaussian.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Parameter keys shared by evaluate, which looks the values up, and registerFilmLookNode, which
// declares them; a changed key then stays in step on both sides.
constexpr std::string_view kFilmType = "filmType";
constexpr std::string_view kStrength = "strength";
constexpr std::string_view kGrain = "grain";

// Entry i holds the curve at i / 1023, so both ends of the unit interval are stored exactly. The
// literal 1023 in makeGrade and toneRow is this count minus one and has to change with it.
constexpr std::size_t kToneEntries = 1024;
// An encoded tone of 0.85 gives no halation weight and 1.0 gives full weight, with a straight ramp
// between them.
constexpr float kHalationKnee = 0.85f;
constexpr float kHalationRamp = 1.0f - kHalationKnee;  // 0.14999998 in single precision
// Per-channel gain of the glow. Red is amplified while green and blue are reduced, so even a
// neutral highlight spreads a reddish halo.
constexpr float kHalationColour[3] = {1.35f, 0.55f, 0.22f};
// Evaluate multiplies this by the render scale: 22.5 pixels at scale 1, 11.25 at scale 0.5, so the
// halo keeps its proportion to the picture.
constexpr double kHalationSigma = 45.0 * 0.5;  // pixels at render scale 1

// clamp(v, 0, 1) that turns a NaN into 0, so it can index the tone table.
inline float unitClamp(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Everything of the colour pass that is the same for every pixel.
struct Grade {
  float rGain = 1.0f;
  float bGain = 1.0f;
  float saturation = 1.0f;
  std::array<float, 9> matrix{};
  std::array<float, 3> shadowTint{};
  std::array<float, 3> highlightTint{};
  // Lets gradeTiles skip a second sRGB encoding of all three rows when the stock has no tint.
  bool hasTint = false;
  std::array<float, kToneEntries> tone{};
};

// Resolves a stock into plain numbers once per evaluation; the tiles then only read the result.
// Sampling the curve here replaces a curve evaluation per sample with a table lookup in toneRow.
Grade makeGrade(const FilmStock& stock) {
  Grade g;
  // Warmth moves red and blue in opposite directions and leaves green alone: 0.5 gives a red gain
  // of 1.15 and a blue gain of 0.85, and a negative warmth cools the picture.
  g.rGain = 1.0f + 0.3f * stock.warmth;
  g.bGain = 1.0f - 0.3f * stock.warmth;
  g.saturation = stock.saturation;
  g.matrix = stock.colorMatrix;
  g.shadowTint = stock.shadowTintOffset;
  g.highlightTint = stock.highlightTintOffset;
  // One non-zero offset in either tint is enough, and negative offsets count too.
  for (int c = 0; c < 3; ++c) g.hasTint |= g.shadowTint[c] != 0.0f || g.highlightTint[c] != 0.0f;
  // The stock is const, so prepare runs on a local curve, and it has to come before the evaluate
  // calls below.
  core::Curve curve = stock.toneCurve;
  curve.prepare();
  for (std::size_t i = 0; i < kToneEntries; ++i) g.tone[i] = curve.evaluate(static_cast<float>(i) / 1023.0f);
  return g;
}

// One row of encoded values through the tone table, in place.
inline void toneRow(const Grade& g, float* v, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x) {
    // Input outside 0 to 1 is held at the end entries. As an example, 0.5 becomes t = 511.5, so
    // the result lies halfway between entries 511 and 512.
    const float t = unitClamp(v[x]) * 1023.0f;
    const int i = static_cast<int>(t);
    // An input of 1 gives i = 1023, and the next index would lie past the table. Capping it makes
    // both entries the same, and the fraction is 0 there anyway.
    const int i1 = std::min(i + 1, 1023);
    v[x] = g.tone[static_cast<std::size_t>(i)] + (t - static_cast<float>(i)) *
                                                     (g.tone[static_cast<std::size_t>(i1)] - g.tone[static_cast<std::size_t>(i)]);
  }
}

// Colour pass: graded = the stock's colour and tone applied to src.
template <int N>
void gradeTiles(runtime::EvalContext& ctx, const Grade& g, const core::ImageBuffer& src, core::ImageBuffer& out) {
  // Number of colour channels to write: three for a four-channel pixel, whose last sample is
  // carried over unchanged.
  constexpr int G = N < 3 ? N : 3;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    // The output's tile index is used on the source as well, so both images must have the same
    // tiling.
    const float* in = src.tiles[tile.index]->data;
    const std::size_t columns = static_cast<std::size_t>(tile.columns);
    // Six rows of one tile's width: three for the working colour and three for its encoded copy,
    // which the tint alone uses. The buffer is created inside the tile callback, so tiles share no
    // working memory.
    const core::ScratchBuffer scratch(6 * core::kTileSize);
    float* rgb[3] = {scratch.data(), scratch.data() + core::kTileSize, scratch.data() + 2 * core::kTileSize};
    float* enc[3] = {scratch.data() + 3 * core::kTileSize, scratch.data() + 4 * core::kTileSize,
                     scratch.data() + 5 * core::kTileSize};
    for (int y = 0; y < tile.rows; ++y) {
      const float* __restrict from = in + tileOffset(0, y, N);
      float* __restrict to = tile.out + tileOffset(0, y, N);
      for (std::size_t x = 0; x < columns; ++x) {
        // Missing green and blue read as 0 here.
        float r = from[x * N];
        const float gr = G >= 2 ? from[x * N + 1] : 0.0f;
        float b = G >= 3 ? from[x * N + 2] : 0.0f;
        r = r * g.rGain;
        b = b * g.bGain;
        // Rec. 709 luminance of the already warmed colour. It is the pivot for saturation: a
        // saturation of 0 puts all three channels at l, 1 keeps them, and more than 1 pushes them
        // further from l.
        const float l = 0.2126f * r + 0.7152f * gr + 0.0722f * b;
        const float sr = l + g.saturation * (r - l);
        const float sg = l + g.saturation * (gr - l);
        const float sb = l + g.saturation * (b - l);
        // Row-major: the first three entries make the new red from the saturated red, green and
        // blue.
        const std::array<float, 9>& m = g.matrix;
        rgb[0][x] = m[0] * sr + m[1] * sg + m[2] * sb;
        rgb[1][x] = m[3] * sr + m[4] * sg + m[5] * sb;
        rgb[2][x] = m[6] * sr + m[7] * sg + m[8] * sb;
      }
      for (int c = 0; c < 3; ++c) {
        // The tone table is indexed by encoded values, so each row is encoded, mapped and decoded
        // in place. Without this pair the curve would act on linear light and its shape would land
        // on different tones.
        encodeSrgbMirroredRow(rgb[c], rgb[c], columns);
        toneRow(g, rgb[c], columns);
        decodeSrgbMirroredRow(rgb[c], rgb[c], columns);
      }
      if (g.hasTint) {
        // Encoded again after the curve, because the tint weights follow the finished tone. The
        // copy goes to enc since the offsets are added to the linear values still held in rgb.
        for (int c = 0; c < 3; ++c) encodeSrgbMirroredRow(rgb[c], enc[c], columns);
        for (std::size_t x = 0; x < columns; ++x) {
          const float lt = 0.2126f * enc[0][x] + 0.7152f * enc[1][x] + 0.0722f * enc[2][x];
          // Squared weights keep each tint near its own end: at lt = 0.2 the shadows weigh 0.64
          // and the highlights 0.04, while at 0.5 both weigh 0.25.
          const float sh = (1.0f - lt) * (1.0f - lt);
          const float hi = lt * lt;
          for (int c = 0; c < 3; ++c) rgb[c][x] = rgb[c][x] + (g.highlightTint[c] * hi + g.shadowTint[c] * sh);
        }
      }
      for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 4
        for (std::size_t c = 0; c < G; ++c) to[x * N + c] = rgb[c][x];
#pragma GCC unroll 4
        for (std::size_t c = G; c < N; ++c) to[x * N + c] = from[x * N + c];
      }
    }
  });
}

// Highlight pass: the gc colour channels of src weighted by how far their
// encoded tone rises above the knee.
template <int N>
void highlightTiles(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out) {
  // The output holds just these G channels, so it is stepped by G while the source is stepped by
  // N. The caller has to allocate it with that channel count.
  constexpr int G = N < 3 ? N : 3;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    const std::size_t columns = static_cast<std::size_t>(tile.columns);
    // The first row receives the encoded tone; the space after it is passed to encodedToneRow as a
    // second pointer.
    const core::ScratchBuffer scratch(3 * core::kTileSize);
    float* tone = scratch.data();
    for (int y = 0; y < tile.rows; ++y) {
      const float* __restrict from = in + tileOffset(0, y, N);
      float* __restrict to = tile.out + tileOffset(0, y, G);
      encodedToneRow<N>(from, columns, tone, tone + core::kTileSize);
      for (std::size_t x = 0; x < columns; ++x) {
        // A tone of 0.925 gives about 0.5. Tones under the knee go negative and are cut to 0, and
        // a NaN also becomes 0, so it adds no weight.
        const float m = unitClamp((tone[x] - kHalationKnee) / kHalationRamp);
#pragma GCC unroll 4
        for (std::size_t c = 0; c < G; ++c) to[x * G + c] = m * from[x * N + c];
      }
    }
  });
}

// Blend pass: out = S × (cur plus the glow, when there is one) + (1 − S) × input.
template <int N>
void blendTiles(runtime::EvalContext& ctx, const core::ImageBuffer& input, const core::ImageBuffer& cur,
                const core::ImageBuffer* glow, float glowStrength, float strength, core::ImageBuffer& out) {
  constexpr int G = N < 3 ? N : 3;
  float glowGain[3];
  // Strength and colour are folded together once. With a strength of 0.5 and a blurred highlight
  // of 0.2, red gains 0.5 × 1.35 × 0.2 = 0.135.
  for (int c = 0; c < 3; ++c) glowGain[c] = glowStrength * kHalationColour[c];
  const float rest = 1.0f - strength;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = input.tiles[tile.index]->data;
    const float* look = cur.tiles[tile.index]->data;
    const float* halo = glow != nullptr ? glow->tiles[tile.index]->data : nullptr;
    const std::size_t columns = static_cast<std::size_t>(tile.columns);
    for (int y = 0; y < tile.rows; ++y) {
      const float* __restrict from = in + tileOffset(0, y, N);
      const float* __restrict l = look + tileOffset(0, y, N);
      float* __restrict to = tile.out + tileOffset(0, y, N);
      if (halo != nullptr) {
        // The glow has no alpha channel, so its row offset and pixel step use G instead of N.
        const float* __restrict h = halo + tileOffset(0, y, G);
        for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 4
          for (std::size_t c = 0; c < G; ++c) {
            const float lit = l[x * N + c] + glowGain[c] * h[x * G + c];
            // With strength 0.25, a look of 0.8 over an input of 0.4 gives 0.2 + 0.3 = 0.5. The
            // glow is inside the weighted part, so it fades together with the look.
            to[x * N + c] = strength * lit + rest * from[x * N + c];
          }
#pragma GCC unroll 4
          for (std::size_t c = G; c < N; ++c) to[x * N + c] = from[x * N + c];
        }
      } else {
        for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 4
          for (std::size_t c = 0; c < G; ++c) to[x * N + c] = strength * l[x * N + c] + rest * from[x * N + c];
#pragma GCC unroll 4
          for (std::size_t c = G; c < N; ++c) to[x * N + c] = from[x * N + c];
        }
      }
    }
  });
}

// Runs grade, grain, highlight extraction, blur and blend in that order. cur always holds the
// newest full-size look, and the untouched input is read again by the final blend. Once the
// strength check has passed, a step that yields no result ends evaluate before output 0 is set.
class FilmLookNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double strength = std::get<double>(ctx.param(kStrength));
    // Written as a negation so that a NaN strength also takes this path. The input value is handed
    // on as it is, before any image check or allocation.
    if (!(strength > 0.0)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    // The engine keeps the enum within its nine options.
    const long long filmType = std::clamp(std::get<long long>(ctx.param(kFilmType)), 0LL, 8LL);
    const double grainParam = std::get<double>(ctx.param(kGrain));
    const FilmStock& stock = filmStocks()[static_cast<std::size_t>(filmType)];
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int channels = src->desc.channels;
    const int gc = colourChannelCount(channels);
    const Grade grade = makeGrade(stock);

    // Each intermediate is released as soon as the next pass has read it.
    std::optional<core::ImageBuffer> cur = makeOutputImage(ctx, descriptor(), src->desc);
    if (!cur) return;
    withChannelCount(channels, [&](auto n) {
      // Guards the template against a channel count of 0, which would make no sense for a pass
      // stepping by N.
      if constexpr (decltype(n)::value >= 1) gradeTiles<decltype(n)::value>(ctx, grade, *src, *cur);
    });

    // The slider scales the stock's own amount, so a product of 0 from either factor skips the
    // whole grain stage and its buffers.
    const float grainStrength = stock.grainAmount * static_cast<float>(grainParam);
    if (grainStrength > 0.0f) {
      // Grain size follows the render scale, so a half-scale render uses half the size in pixels.
      const double size = static_cast<double>(stock.grainSize) * static_cast<double>(ctx.renderScale());
      core::ImageDesc fieldDesc = src->desc;
      fieldDesc.channels = gc;
      // The number derived from filmType is fixed per stock, 17 for option 0 and 7936 for option
      // 1, so it stays the same from one evaluation to the next.
      std::optional<core::ImageBuffer> field =
          generateGrainField(ctx, descriptor(), fieldDesc, gc, filmType * 7919 + 17, size);
      if (!field) return;
      core::ImageBuffer scratch;
      const core::ImageBuffer* grain = blurGrainField(
          grainSoftening(size * static_cast<double>(stock.grainSoftness) * 0.75), ctx, descriptor(), *field, scratch);
      if (!grain) return;
      // The blur may return the field itself; freeing it then would leave grain dangling.
      // Otherwise the unblurred field is no longer needed and its memory goes before the next
      // image is allocated.
      if (grain != &*field) field.reset();
      // A separate target, because applyGrain still reads cur while it writes.
      std::optional<core::ImageBuffer> grained = makeOutputImage(ctx, descriptor(), src->desc);
      if (!grained) return;
      GrainApplication application;
      application.amount = grainAmount(size);
      application.weighting = stock.grainWeighting;
      application.colorGrain = stock.colorGrain;
      application.strength = grainStrength;
      applyGrain(ctx, *cur, *grain, *grained, application);
      cur = std::move(grained);
    }

    std::optional<core::ImageBuffer> glow;
    if (stock.halation && stock.halationStrength > 0.0f) {
      const double sigma = static_cast<double>(ctx.renderScale()) * kHalationSigma;
      const std::optional<int> radius = gaussianKernelRadius(ctx, descriptor(), sigma);
      if (!radius) return;
      // An empty radius has ended evaluate above, whereas a radius of 0 is a valid result: the
      // blur is too small to matter at this scale, glow stays empty and the blend runs without it.
      if (*radius >= 1) {
        core::ImageDesc highlightDesc = src->desc;
        highlightDesc.channels = gc;
        std::optional<core::ImageBuffer> highlights = makeOutputImage(ctx, descriptor(), highlightDesc);
        if (!highlights) return;
        // Reads cur after the grain stage, so the grain takes part in deciding which highlights
        // glow.
        withChannelCount(channels, [&](auto n) {
          if constexpr (decltype(n)::value >= 1) highlightTiles<decltype(n)::value>(ctx, *cur, *highlights);
        });
        glow = blurSampledGaussian(ctx, descriptor(), *highlights, sigma, *radius);
        if (!glow) return;
      }
    }

    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    withChannelCount(channels, [&](auto n) {
      if constexpr (decltype(n)::value >= 1) {
        blendTiles<decltype(n)::value>(ctx, *src, *cur, glow ? &*glow : nullptr, stock.halationStrength,
                                       static_cast<float>(strength), *out);
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerFilmLookNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.filmlook";
  d.displayName = "Filmlook";
  d.category = "Filter";
  d.description =
      "Legt einen kompletten analogen Filmlook über das Bild: Farbcharakter, Gradationskurve und Kornprofil in einem "
      "Node. „Stärke“ blendet den Look gegen das Original, „Korn“ skaliert die Kornstärke des Profils.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The enum labels must stay in the order of filmStocks, since evaluate uses the option number as
  // its index. Default types matter too: evaluate reads the enum as long long and the sliders as
  // double, and std::get throws on any other alternative.
  d.params = {
      {.key = std::string(kFilmType), .label = "Filmtyp (angelehnt an)", .kind = runtime::ParamKind::Enum,
       .defaultValue = 0LL,
       .enumLabels = {"Kodak Tri-X 400", "Ilford HP5 Plus", "Ilford Pan F Plus 50", "Kodak Portra 400",
                      "Kodak Gold 200", "Fuji Velvia 50", "Kodachrome 64", "Ektachrome E100", "CineStill 800T"}},
      {.key = std::string(kStrength), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kGrain), .label = "Korn", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 2.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FilmLookNode>(d));
}

}  // namespace velto::nodes::detail
