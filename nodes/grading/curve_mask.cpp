// velto.filter.curvemask: a mask from one coordinate of each pixel's colour
// (hue, saturation or brightness in one of six cylindrical spaces) mapped
// through a user curve. The hue curve is closed at the 0°/360° seam.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "nodes/basic/curve_table.h"
#include "nodes/common/color_space_param.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_params.h"
#include "nodes/grading/grading_point_node.h"
#include "nodes/grading/hue_seam.h"
#include "nodes/grading/hue_space.h"
#include "nodes/grading/planar_color_rows.h"
#include "nodes/grading/qualifier_masks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

std::vector<float> curveMaskGpuWords(ColorSpaceConverter const& converter, std::int32_t axis, bool hue, bool invert) {
  auto bits = [](std::int32_t v) { return std::bit_cast<float>(v); };
  std::vector<float> words(42, 0.0f);
  words[0] = bits(static_cast<std::int32_t>(converter.space));
  words[1] = bits(converter.settings.gammaEncoded ? 1 : 0);
  for (std::size_t i = 0; i < 9; ++i) {
    words[4 + i] = converter.forwardF[i];
    words[13 + i] = converter.inverseF[i];
  }
  if (converter.cam16) {
    Cam16ViewingState const& c = *converter.cam16;
    words[22] = static_cast<float>(c.fl);
    words[23] = static_cast<float>(c.nbb);
    words[24] = static_cast<float>(c.z);
    words[25] = static_cast<float>(c.c);
    words[26] = static_cast<float>(c.nc);
    words[27] = static_cast<float>(c.aw);
    words[28] = static_cast<float>(c.flRoot4);
    words[29] = static_cast<float>(c.chromaFactor);
  }
  words[30] = bits(axis);
  words[31] = bits(hue ? 1 : 0);
  words[32] = bits(invert ? 1 : 0);
  words[33] = bits(static_cast<std::int32_t>(kCurveTableSize));
  ColorSpaceInfo const& info = colorSpaceInfo(converter.space);
  for (std::size_t i = 0; i < 3; ++i) {
    words[34 + i] = info.rangeMin[i];
    words[38 + i] = info.rangeMax[i];
  }
  return words;
}

namespace {

// The mask table, the converter and the coordinate one evaluation reads.
struct CurveMaskPlan {
  std::vector<float> table;
  ColorSpaceConverter converter;
  ColorSpaceInfo const* info;
  std::int32_t axis = 2;
  bool hue = false;
  bool invert = false;

  explicit CurveMaskPlan(runtime::EvalContext const& ctx)
      : converter(hueSpaceOfChoice(std::get<long long>(ctx.param("colorSpace"))), gradingColorSettings()),
        info(&colorSpaceInfo(converter.space)) {
    auto const channel = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<unsigned long long>(std::get<long long>(ctx.param("channel")))));
    table = sampleCurveTable(std::get<core::Curve>(ctx.param("curve")));
    invert = std::get<bool>(ctx.param("invert"));
    if (channel >= 3) {
      // The raw coordinate; a stored value past the three coordinates reads the last.
      axis = channel - 3 > 2 ? 2 : channel - 3;
    } else {
      std::int32_t const index =
          channel == 0 ? info->hueChannel : (channel == 1 ? info->chromaChannel : info->lightnessChannel);
      axis = index >= 0 ? index : (channel < 0 ? 0 : channel);
      hue = channel == 0;
    }
    // The closure compares the ends' own values (a mask curve has no diagonal
    // to measure against).
    if (hue) coupleHueSeam(table.data(), table.size(), 0.0f);
  }

  // The mask value of one colour. NaN and infinite coordinates read the ends
  // of the table: NaN the first entry, never an index of its own.
  float operator()(ColorTriple const& c) const {
    float k[3] = {0.0f, 0.0f, 0.0f};
    converter.fromLinearRgb(c.data(), k);
    ColorTriple const u = normalizeCoords(*info, k);
    float v = u[static_cast<std::size_t>(axis)];
    if (hue) v -= std::floor(v);
    v = v > 0.0f ? v : 0.0f;
    float m = lookupCurveTable(table.data(), table.size(), v);
    m = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
    return invert ? 1.0f - m : m;
  }
};

#if defined(__AVX2__) && defined(__FMA__)

// CurveMaskPlan over a tile row for HSP brightness on linear values, the
// plan's default: only P is computed (the hue and saturation the converter
// works out beside it are not read), with rgbFamilyForward's double
// operations in their order four lanes at a time, then the normalisation,
// the lookup (curveLookUp, bit for bit lookupCurveTable) and the clamps eight
// lanes at a time. The minimum hands on its second operand where the
// comparison fails, as the conditional it stands for does.
struct BrightnessMaskRows {
  const float* entries = nullptr;  // CurveSteps::entries of the mask table
  float rangeMin = 0.0f;
  float rangeWidth = 1.0f;
  bool invert = false;

  // The four values at `at` to P, as float.
  static __m128 brightness(const float* red, const float* green, const float* blue) {
    const __m256d r = _mm256_cvtps_pd(_mm_load_ps(red));
    const __m256d g = _mm256_cvtps_pd(_mm_load_ps(green));
    const __m256d b = _mm256_cvtps_pd(_mm_load_ps(blue));
    __m256d sum = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.299), r), r);
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.587), g), g));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.114), b), b));
    return _mm256_cvtpd_ps(_mm256_sqrt_pd(sum));
  }

  // The mask of `count` pixels (a multiple of 8) into `mask`.
  void operator()(const float* red, const float* green, const float* blue, std::size_t count, float* mask) const {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    alignas(32) std::int32_t index[8];
    alignas(32) float fraction[8];
    for (std::size_t i = 0; i < count; i += 8) {
      const __m256 p =
          _mm256_set_m128(brightness(red + i + 4, green + i + 4, blue + i + 4), brightness(red + i, green + i, blue + i));
      __m256 v = _mm256_div_ps(_mm256_sub_ps(p, _mm256_set1_ps(rangeMin)), _mm256_set1_ps(rangeWidth));
      v = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
      curveIndexAndFraction(v, index, fraction);
      const __m256 looked = curveLookUp(entries, index, fraction);
      __m256 m = _mm256_and_ps(_mm256_min_ps(looked, one), _mm256_cmp_ps(looked, zero, _CMP_GT_OQ));
      if (invert) m = _mm256_sub_ps(one, m);
      _mm256_store_ps(mask + i, m);
    }
  }
};

// The row path a tile row at a time, pixels read as readColor reads them.
template <int N>
void mapBrightnessMaskTiles(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                            const BrightnessMaskRows& rows) {
  constexpr int M = N < 3 ? N : 3;
  forEachPlanarColorRow<N>(ctx, src, out, [&](const TileSpan& tile, int y, auto& rgb, std::size_t padded) {
    alignas(32) float mask[core::kTileSize];
    rows(rgb[0], rgb[1], rgb[2], padded, mask);
    const float* __restrict from = src.tiles[tile.index]->data + tileOffset(0, y, N);
    float* __restrict to = tile.out + tileOffset(0, y, N);
    for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
#pragma GCC unroll 3
      for (int c = 0; c < M; ++c) to[x * N + c] = mask[x];
      if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
    }
  });
}

#endif

class CurveMaskNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    CurveMaskPlan const plan(ctx);
    core::ImageBuffer const* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // Every sample of every pixel inside the image is written.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
#if defined(__AVX2__) && defined(__FMA__)
    if (plan.converter.space == 3 && !plan.converter.settings.gammaEncoded && plan.axis == 2 && !plan.hue &&
        plan.table.size() == kCurveTableSize) {
      const CurveSteps steps = curveSteps(plan.table.data(), plan.table.size());
      BrightnessMaskRows rows;
      rows.entries = steps.entries.data();
      rows.rangeMin = plan.info->rangeMin[2];
      rows.rangeWidth = plan.info->rangeMax[2] - plan.info->rangeMin[2];
      rows.invert = plan.invert;
      withChannelCount(src->desc.channels, [&](auto channels) {
        constexpr int N = decltype(channels)::value;
        if constexpr (N >= 1) mapBrightnessMaskTiles<N>(ctx, *src, *out, rows);
      });
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
#endif
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      constexpr int M = N < 3 ? N : 3;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](TileSpan const& tile) {
          float const* in = src->tiles[tile.index]->data;
          auto const columns = static_cast<std::size_t>(tile.columns);
          for (int y = 0; y < tile.rows; ++y) {
            float const* __restrict from = in + tileOffset(0, y, N);
            float* __restrict to = tile.out + tileOffset(0, y, N);
            for (std::size_t x = 0; x < columns; ++x) {
              float const m = plan(readColor<N>(from + x * N));
#pragma GCC unroll 3
              for (int c = 0; c < M; ++c) to[x * N + c] = m;
              if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (ctx.gpuBackend() == nullptr) return false;
    std::optional<ImageShape> const shape = usableImageShape(ctx.input(0));
    if (!shape || shape->channels < 3) return false;
    CurveMaskPlan const plan(ctx);
    std::vector<float> const words = curveMaskGpuWords(plan.converter, plan.axis, plan.hue, plan.invert);
    return runGpuNodeKernel(ctx, descriptor(), "velto.filter.curvemask", words, nullptr, 0, plan.table.data(),
                            plan.table.size());
  }
};

}  // namespace

bool registerCurveMaskNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.curvemask";
  d.displayName = "Kurvenmaske";
  d.category = "Filter";
  d.description =
      "Erzeugt eine Maske aus einer Kurve über Farbton, Sättigung oder Helligkeit (Standard: HSP, die "
      "wahrgenommene Helligkeit P). Die Kurve ordnet jedem Wert den Maskenwert zu; die Farbtonkurve ist an der "
      "Naht 0°/360° geschlossen. Die Diagonale ergibt eine Luminanzmaske.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}};
  d.params = {
      makeColorSpaceParam("colorSpace", "Farbraum", kHueSpaceChoices.data(), kHueSpaceChoices.size(), 3),
      enumParam("channel", "Koordinate", 2, {"Farbton", "Sättigung", "Helligkeit"}),
      {.key = "curve", .label = "Kurve", .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<CurveMaskNode>(d));
}

}  // namespace velto::nodes::detail
