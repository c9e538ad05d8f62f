// velto.curve.rgb: a master curve on all colour channels, then one curve each
// for red, green and blue, optionally restoring the source luminance, mixed
// with the source by a strength. Alpha passes; the default settings hand the
// input on untouched.
#include "nodes/basic/rgb_curves.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "core/rgba_lanes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The parameters of one evaluation.
struct RgbCurvesSettings {
  core::Curve master;
  core::Curve red;
  core::Curve green;
  core::Curve blue;
  double strength = 1.0;
  bool preserveLuminosity = false;

  static RgbCurvesSettings read(const runtime::EvalContext& ctx) {
    RgbCurvesSettings s;
    s.master = std::get<core::Curve>(ctx.param("master"));
    s.red = std::get<core::Curve>(ctx.param("red"));
    s.green = std::get<core::Curve>(ctx.param("green"));
    s.blue = std::get<core::Curve>(ctx.param("blue"));
    s.strength = std::get<double>(ctx.param("strength"));
    s.preserveLuminosity = std::get<bool>(ctx.param("preserveLuminosity"));
    return s;
  }

  // NaN strength is not an identity.
  bool isIdentity() const {
    return isIdentityCurve(master) && isIdentityCurve(red) && isIdentityCurve(green) && isIdentityCurve(blue) &&
           strength >= 1.0;
  }

  // Clamped to [0, 1]; NaN stays NaN.
  float clampedStrength() const {
    return static_cast<float>(strength > 1.0 ? 1.0 : (strength < 0.0 ? 0.0 : strength));
  }
};

// The four curves prepared for whole rows, and the strength.
struct RgbCurvesSteps {
  CurveSteps master;
  CurveSteps red;
  CurveSteps green;
  CurveSteps blue;
  float strength = 1.0f;
  // Every entry of the master's table lies in [0, 1] (none is NaN), so every
  // sample the master gives is NaN or in [0, 1]: each lies between the two
  // entries it interpolates, as the fraction is below 1 and the rounding of
  // the step and of the fma cannot pass a representable end.
  bool masterInUnit = false;
};

bool entriesInUnit(const std::vector<float>& table) {
  return std::all_of(table.begin(), table.end(), [](float e) { return e >= 0.0f && e <= 1.0f; });
}

// A row of `columns` pixels through rgbCurvesPixel's steps, each step over the
// whole row as planar red, green and blue rows (the lookups eight at a time,
// the rest as selects that vectorise): every sample comes out as
// rgbCurvesPixel gives it.
// Where gcc 12 sees lookupCurveStepsRow's body it warns that r, g and b may be
// read uninitialised: the loop that fills them and the lookups both run over
// the same `columns`, so every sample read was written just before.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int N, bool Preserve>
void rgbCurvesRow(const RgbCurvesSteps& t, const float* __restrict from, float* __restrict to, std::size_t columns) {
  float r[core::kTileSize];
  float g[core::kTileSize];
  float b[core::kTileSize];
  float curvedR[core::kTileSize];
  float curvedG[core::kTileSize];
  float curvedB[core::kTileSize];
  for (std::size_t x = 0; x < columns; ++x) {
    r[x] = from[x * N];
    g[x] = N >= 2 ? from[x * N + (N >= 2 ? 1 : 0)] : from[x * N];
    b[x] = N >= 3 ? from[x * N + (N >= 3 ? 2 : 0)] : (N == 2 ? 0.0f : from[x * N]);
  }
  lookupCurveStepsRow(t.master, r, curvedR, columns);
  lookupCurveStepsRow(t.red, curvedR, curvedR, columns);
  lookupCurveStepsRow(t.master, g, curvedG, columns);
  lookupCurveStepsRow(t.green, curvedG, curvedG, columns);
  lookupCurveStepsRow(t.master, b, curvedB, columns);
  lookupCurveStepsRow(t.blue, curvedB, curvedB, columns);
  if constexpr (Preserve) {
    for (std::size_t x = 0; x < columns; ++x) {
      const float yOut = rec709Luminance(curvedR[x], curvedG[x], curvedB[x]);
      const float k = rec709Luminance(r[x], g[x], b[x]) / yOut;
      const bool scale = yOut != 0.0f;
      curvedR[x] = scale ? curvedR[x] * k : curvedR[x];
      curvedG[x] = scale ? curvedG[x] * k : curvedG[x];
      curvedB[x] = scale ? curvedB[x] * k : curvedB[x];
    }
  }
  const float s = t.strength;
  if constexpr (N == 4) {
    // The mix as rows, then the pixels written in one pass.
    for (std::size_t x = 0; x < columns; ++x) {
      curvedR[x] = std::fma(curvedR[x] - r[x], s, r[x]);
      curvedG[x] = std::fma(curvedG[x] - g[x], s, g[x]);
      curvedB[x] = std::fma(curvedB[x] - b[x], s, b[x]);
    }
    core::writeRgbaRow(to, curvedR, curvedG, curvedB, from, columns);
  } else {
    for (std::size_t x = 0; x < columns; ++x) {
      if constexpr (N == 1) {
        to[x] = std::fma(rec709Luminance(curvedR[x], curvedG[x], curvedB[x]) - r[x], s, r[x]);
      } else {
        to[x * N] = std::fma(curvedR[x] - r[x], s, r[x]);
        to[x * N + 1] = std::fma(curvedG[x] - g[x], s, g[x]);
        if constexpr (N >= 3) to[x * N + 2] = std::fma(curvedB[x] - b[x], s, b[x]);
      }
    }
  }
}
#pragma GCC diagnostic pop

#if defined(__AVX2__) && defined(__FMA__)

// RGBA rows kept in registers, eight pixels at a time: the colours come out of
// the pixels by a transpose and go back into them by the same one, so no
// planar row is written and read back. The samples are rgbCurvesRow's: each
// lookup is lookupCurveTable's clamp, index, fraction and fma, and the mix is
// the same operations lane by lane.

// The master lookups of a row's first `pixels` (a multiple of eight) RGBA
// pixels from their indices and fractions in `row`, which then hold those of
// the channel curves' lookups. MasterInUnit (RgbCurvesSteps::masterInUnit)
// leaves out the clamp of the master's samples, which would hand each on as
// it stands. A row is 4 KiB, where the processor's own prefetching starts
// anew: the row below, `next`, and the output row below, `nextTo`, are asked
// for here, two cache lines a group each (a store to a line not in the cache
// waits for the line to be read first); the last row of a tile passes its own
// rows, which costs nothing where a test in each group costs two instructions.
template <bool MasterInUnit>
void rgbCurvesMasterRow(const float* master, std::size_t pixels, RowLookups& row, const float* next,
                        const float* nextTo) {
  constexpr std::size_t kRow = core::kTileSize;
  std::int32_t* index = row.index;
  float* fraction = row.fraction;
  for (std::size_t x = 0; x < pixels; x += 8) {
    __builtin_prefetch(next + 4 * x);
    __builtin_prefetch(next + 4 * x + 16);
    __builtin_prefetch(nextTo + 4 * x, 1);
    __builtin_prefetch(nextTo + 4 * x + 16, 1);
    // Unrolled: a loop over the three channels costs a counter and a
    // comparison per lookup.
#pragma GCC unroll 3
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t at = c * kRow + x;
      const __m256 curved = curveLookUp(master, index + at, fraction + at);
      if constexpr (MasterInUnit) {
        curveIndexAndFractionInUnit(curved, index + at, fraction + at);
      } else {
        curveIndexAndFraction(curved, index + at, fraction + at);
      }
    }
  }
}

// The first `pixels` (a multiple of eight) RGBA pixels of a row. Each step
// runs over the whole row before the next begins, so the lookups of many
// groups are in flight at once instead of one group's chain of dependent
// loads. Only the master step has two forms: with two forms of this whole
// body inlined, the compiler picked other instruction forms for the planar
// rows, and with them other NaNs at a NaN strength.
void rgbCurvesRgbaLanes(const RgbCurvesSteps& t, const float* __restrict from, float* __restrict to,
                        std::size_t pixels, RowLookups& row, const float* next, const float* nextTo) {
  constexpr std::size_t kRow = core::kTileSize;
  std::int32_t* index = row.index;
  float* fraction = row.fraction;
  for (std::size_t x = 0; x < pixels; x += 8) {
    const core::RgbaEight p(from + 4 * x);
    curveIndexAndFraction(p.r, index + x, fraction + x);
    curveIndexAndFraction(p.g, index + kRow + x, fraction + kRow + x);
    curveIndexAndFraction(p.b, index + 2 * kRow + x, fraction + 2 * kRow + x);
  }
  if (t.masterInUnit) {
    rgbCurvesMasterRow<true>(t.master.entries.data(), pixels, row, next, nextTo);
  } else {
    rgbCurvesMasterRow<false>(t.master.entries.data(), pixels, row, next, nextTo);
  }
  const float* red = t.red.entries.data();
  const float* green = t.green.entries.data();
  const float* blue = t.blue.entries.data();
  const __m256 s = _mm256_set1_ps(t.strength);
  for (std::size_t x = 0; x < pixels; x += 8) {
    core::RgbaEight p(from + 4 * x);
    const __m256 r = curveLookUp(red, index + x, fraction + x);
    const __m256 g = curveLookUp(green, index + kRow + x, fraction + kRow + x);
    const __m256 b = curveLookUp(blue, index + 2 * kRow + x, fraction + 2 * kRow + x);
    p.r = _mm256_fmadd_ps(_mm256_sub_ps(r, p.r), s, p.r);
    p.g = _mm256_fmadd_ps(_mm256_sub_ps(g, p.g), s, p.g);
    p.b = _mm256_fmadd_ps(_mm256_sub_ps(b, p.b), s, p.b);
    p.store(to + 4 * x);
  }
}

#endif

// The tile's rows: four channels without the luminance step eight pixels at
// a time in registers, the rest of a row and every other row as planar rows.
// The luminance step and a NaN strength keep to the planar rows: where two
// operands of one operation are NaN, which of them comes out depends on the
// form of the instruction the compiler picks, and the planar rows give the
// NaNs this node has always given.
template <int N, bool Preserve>
void rgbCurvesTile(const RgbCurvesSteps& t, const TileSpan& tile, const float* in) {
  const auto columns = static_cast<std::size_t>(tile.columns);
  std::size_t inLanes = 0;  // the pixels of each row taken eight at a time in registers
#if defined(__AVX2__) && defined(__FMA__)
  RowLookups lookups;
  if constexpr (N == 4 && !Preserve) inLanes = std::isnan(t.strength) ? 0 : columns & ~std::size_t{7};
#endif
  for (int y = 0; y < tile.rows; ++y) {
    const float* from = in + tileOffset(0, y, N);
    float* to = tile.out + tileOffset(0, y, N);
#if defined(__AVX2__) && defined(__FMA__)
    if (inLanes > 0) {
      const bool below = y + 1 < tile.rows;
      const float* next = below ? from + tileOffset(0, 1, N) : from;
      const float* nextTo = below ? to + tileOffset(0, 1, N) : to;
      rgbCurvesRgbaLanes(t, from, to, inLanes, lookups, next, nextTo);
    }
#endif
    if (inLanes < columns) rgbCurvesRow<N, Preserve>(t, from + N * inLanes, to + N * inLanes, columns - inLanes);
  }
}

class RgbCurvesNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const RgbCurvesSettings settings = RgbCurvesSettings::read(ctx);
    if (settings.isIdentity()) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const std::vector<float> master = sampleCurveTable(settings.master);
    const std::vector<float> red = sampleCurveTable(settings.red);
    const std::vector<float> green = sampleCurveTable(settings.green);
    const std::vector<float> blue = sampleCurveTable(settings.blue);
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    const RgbCurvesSteps tables{curveSteps(master.data(), master.size()), curveSteps(red.data(), red.size()),
                                curveSteps(green.data(), green.size()), curveSteps(blue.data(), blue.size()),
                                settings.clampedStrength(), entriesInUnit(master)};
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          if (settings.preserveLuminosity) {
            rgbCurvesTile<N, true>(tables, tile, in);
          } else {
            rgbCurvesTile<N, false>(tables, tile, in);
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const RgbCurvesSettings settings = RgbCurvesSettings::read(ctx);
    if (settings.isIdentity()) return forwardGpuInput(ctx, 0);
    const core::Curve* curves[] = {&settings.master, &settings.red, &settings.green, &settings.blue};
    const std::vector<float> table = sampleCurvesCached(cache_, curves, 4);
    const std::vector<float> uniforms = {
        std::bit_cast<float>(static_cast<std::int32_t>(kCurveTableSize)),
        std::bit_cast<float>(std::int32_t{settings.preserveLuminosity ? 1 : 0}),
        settings.clampedStrength(),
    };
    return runGpuNodeKernel(ctx, descriptor(), "velto.curve.rgb", uniforms, nullptr, 0, table.data(), table.size());
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }

 private:
  CurveTableCache cache_;
};

}  // namespace

bool registerRgbCurvesNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.curve.rgb";
  d.displayName = "RGB-Kurven";
  d.category = "Curve";
  d.description =
      "Wendet eine Gesamtkurve auf alle Kanäle und je eine Kurve auf Rot, Grün und Blau an, Alpha bleibt "
      "unangetastet. „Stärke“ mischt mit dem Original, „Luminanz erhalten“ stellt die ursprüngliche Luminanz "
      "wieder her.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "master", .label = "Gesamt", .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "red", .label = "Rot", .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "green", .label = "Grün", .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "blue", .label = "Blau", .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "strength", .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 1.0, .uiHint = "slider"},
      {.key = "preserveLuminosity", .label = "Luminanz erhalten", .kind = runtime::ParamKind::Bool,
       .defaultValue = false},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<RgbCurvesNode>(d));
}

}  // namespace velto::nodes::detail
