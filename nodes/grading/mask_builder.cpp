// velto.filter.maskbuilder: a soft colour and tone mask from up to four
// qualifiers, each a range (with soft zones) on one coordinate of one colour
// space, combined by add, subtract or intersect. A second output shows the
// image with everything outside the mask drawn grey.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color/hsv_hue.h"
#include "core/rgba_lanes.h"
#include "nodes/common/color_space_param.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_point_node.h"
#include "nodes/grading/hue_space.h"
#include "nodes/grading/planar_color_rows.h"
#include "nodes/grading/qualifier_masks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kQualifiers = 4;
constexpr std::uint32_t kRgb = 0;

// One qualifier as its parameters hold it, the space already mapped and the
// channel and mode limited to their options.
struct Qualifier {
  bool active = false;
  std::uint32_t space = 1;
  std::int32_t channel = 0;
  float softLow = 0.0f;
  float min = 0.0f;
  float max = 1.0f;
  float softHigh = 1.0f;
  std::uint32_t mode = 0;  // 0 add, 1 subtract, 2 intersect
};

std::string qualifierKey(int n, char const* name) { return "q" + std::to_string(n) + name; }

Qualifier readQualifier(runtime::EvalContext const& ctx, int n) {
  Qualifier q;
  q.active = std::get<bool>(ctx.param(qualifierKey(n, "Active")));
  q.space = qualifierSpaceOfChoice(std::get<long long>(ctx.param(qualifierKey(n, "Space"))));
  q.channel = clampQualifierChannel(std::get<long long>(ctx.param(qualifierKey(n, "Channel"))));
  q.softLow = static_cast<float>(std::get<double>(ctx.param(qualifierKey(n, "SoftLow"))));
  q.min = static_cast<float>(std::get<double>(ctx.param(qualifierKey(n, "Min"))));
  q.max = static_cast<float>(std::get<double>(ctx.param(qualifierKey(n, "Max"))));
  q.softHigh = static_cast<float>(std::get<double>(ctx.param(qualifierKey(n, "SoftHigh"))));
  long long const mode = std::get<long long>(ctx.param(qualifierKey(n, "Mode")));
  q.mode = mode == 1 || mode == 2 ? static_cast<std::uint32_t>(mode) : 0;  // anything else adds
  return q;
}

// 1 - smoothstep of the distance d into a soft zone of width w; a zone of
// width 0 is a hard edge. NaN distances read as 0.
inline float fall(float d, float w) {
  if (w > 0.0f) {
    float const t = unitOrZero(d / w);
    return 1.0f - t * t * (3.0f - 2.0f * t);
  }
  return d > 0.0f ? 0.0f : 1.0f;
}

// What the pixel loop reads of one active qualifier.
struct QualifierStep {
  int slot = 0;  // which converted space
  int coord = 0;
  int chroma = -1;  // chroma coordinate that fades a circular one near grey
  bool circular = false;
  float min = 0.0f;
  float max = 1.0f;
  float lowWidth = 0.0f;
  float highWidth = 0.0f;
  std::uint32_t mode = 0;

  // The membership of value v: 1 inside [min, max], falling through the soft
  // zones outside; an excluded band when min > max; around the circle for hue.
  float membership(float v) const {
    if (circular) {
      v -= std::floor(v);
      bool const inside = min <= max ? (min <= v && v <= max) : (v >= min || v <= max);
      if (inside) return 1.0f;
      float const below = min - v;
      float const above = v - max;
      return std::max(fall(below - std::floor(below), lowWidth), fall(above - std::floor(above), highWidth));
    }
    if (min <= max) {
      if (v < min && min > 0.0f) return fall(min - v, lowWidth);
      if (v > max && max < 1.0f) return fall(v - max, highWidth);
      return 1.0f;
    }
    if (v >= min || v <= max) return 1.0f;
    return std::max(fall(min - v, lowWidth), fall(v - max, highWidth));
  }

#if defined(__AVX2__)
  // fall of eight distances into a zone of width w, with fall's operations
  // in its order; the width's branch is taken once for all eight.
  static __m256 fall8(__m256 d, float w) {
    __m256 const one = _mm256_set1_ps(1.0f);
    if (w > 0.0f) {
      __m256 const t = core::unitOrZeroLanes(_mm256_div_ps(d, _mm256_set1_ps(w)));
      __m256 const shape = _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(_mm256_set1_ps(2.0f), t));
      return _mm256_sub_ps(one, _mm256_mul_ps(_mm256_mul_ps(t, t), shape));
    }
    return _mm256_andnot_ps(_mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ), one);
  }

  // membership of eight values, every lane's branch worked out and the one
  // membership takes picked; std::max(a, b), which hands on a unless a < b,
  // is the vector maximum with b first. The branches on the step's own
  // numbers are taken once for all eight.
  __m256 membership8(__m256 v) const {
    __m256 const one = _mm256_set1_ps(1.0f);
    __m256 const lo = _mm256_set1_ps(min);
    __m256 const hi = _mm256_set1_ps(max);
    if (circular) {
      v = _mm256_sub_ps(v, _mm256_floor_ps(v));
      __m256 const inside =
          min <= max ? _mm256_and_ps(_mm256_cmp_ps(lo, v, _CMP_LE_OQ), _mm256_cmp_ps(v, hi, _CMP_LE_OQ))
                     : _mm256_or_ps(_mm256_cmp_ps(v, lo, _CMP_GE_OQ), _mm256_cmp_ps(v, hi, _CMP_LE_OQ));
      __m256 const below = _mm256_sub_ps(lo, v);
      __m256 const above = _mm256_sub_ps(v, hi);
      __m256 const outside = _mm256_max_ps(fall8(_mm256_sub_ps(above, _mm256_floor_ps(above)), highWidth),
                                           fall8(_mm256_sub_ps(below, _mm256_floor_ps(below)), lowWidth));
      return _mm256_blendv_ps(outside, one, inside);
    }
    if (min <= max) {
      __m256 m = one;
      if (max < 1.0f) m = _mm256_blendv_ps(m, fall8(_mm256_sub_ps(v, hi), highWidth), _mm256_cmp_ps(v, hi, _CMP_GT_OQ));
      if (min > 0.0f) m = _mm256_blendv_ps(m, fall8(_mm256_sub_ps(lo, v), lowWidth), _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
      return m;
    }
    __m256 const inside = _mm256_or_ps(_mm256_cmp_ps(v, lo, _CMP_GE_OQ), _mm256_cmp_ps(v, hi, _CMP_LE_OQ));
    __m256 const outside = _mm256_max_ps(fall8(_mm256_sub_ps(v, hi), highWidth), fall8(_mm256_sub_ps(lo, v), lowWidth));
    return _mm256_blendv_ps(outside, one, inside);
  }
#endif
};

// Converters for the spaces the active qualifiers use (each at most once),
// the qualifier steps and invert.
struct MaskBuilderPlan {
  std::vector<ColorSpaceConverter> converters;
  std::vector<ColorSpaceInfo const*> infos;
  std::vector<QualifierStep> steps;
  bool invert = false;

  explicit MaskBuilderPlan(runtime::EvalContext const& ctx) {
    invert = std::get<bool>(ctx.param("invert"));
    for (int n = 1; n <= kQualifiers; ++n) {
      Qualifier const q = readQualifier(ctx, n);
      if (!q.active) continue;
      std::uint32_t const space = q.channel >= 3 ? kRgb : q.space;
      ColorSpaceInfo const& info = colorSpaceInfo(space);
      QualifierStep step;
      step.slot = slotOf(space);
      if (q.channel >= 3) {
        step.coord = q.channel - 3;
      } else if (space == kRgb) {
        step.coord = q.channel;
      } else {
        std::int32_t const index =
            q.channel == 0 ? info.hueChannel : (q.channel == 1 ? info.chromaChannel : info.lightnessChannel);
        step.coord = index >= 0 ? index : q.channel;
        step.circular = q.channel == 0;
        if (step.circular) step.chroma = info.chromaChannel;
      }
      step.min = q.min;
      step.max = q.max;
      step.lowWidth = std::max(q.min - q.softLow, 0.0f);
      step.highWidth = std::max(q.softHigh - q.max, 0.0f);
      step.mode = q.mode;
      steps.push_back(step);
    }
  }

  int slotOf(std::uint32_t space) {
    for (std::size_t i = 0; i < converters.size(); ++i) {
      if (converters[i].space == space) return static_cast<int>(i);
    }
    converters.emplace_back(space, gradingColorSettings());
    infos.push_back(&colorSpaceInfo(space));
    return static_cast<int>(converters.size() - 1);
  }

  // The mask values of a row of `count` colours (planar), into `mask`: each
  // space's normalised coordinates for the whole row, then the qualifiers one
  // after the other over the row, each pixel with the operations and in the
  // order one pixel at a time would take them. `count` is a multiple of 8
  // where the processor has AVX2.
  void row(float const* red, float const* green, float const* blue, std::size_t count, float* mask) const {
    alignas(32) float coords[kQualifiers][3][core::kTileSize];
    for (std::size_t s = 0; s < converters.size(); ++s) {
      ColorSpaceInfo const& info = *infos[s];
#if defined(__AVX2__)
      if (converters[s].space == 1 && !converters[s].settings.gammaEncoded) {
        hsvCoordsRow(info, red, green, blue, count, coords[s][0], coords[s][1], coords[s][2]);
        continue;
      }
#endif
      for (std::size_t x = 0; x < count; ++x) {
        float const c[3] = {red[x], green[x], blue[x]};
        float k[3] = {0.0f, 0.0f, 0.0f};
        converters[s].fromLinearRgb(c, k);
        ColorTriple const u = normalizeCoords(info, k);
        coords[s][0][x] = u[0];
        coords[s][1][x] = u[1];
        coords[s][2][x] = u[2];
      }
    }
    bool first = true;
    for (QualifierStep const& step : steps) {
      float const* v = coords[step.slot][step.coord];
      float const* chroma = step.chroma >= 0 ? coords[step.slot][step.chroma] : nullptr;
#if defined(__AVX2__)
      // std::min(prev, a) and std::max(prev, a) hand on prev unless a is
      // below (above) it: the vector minimum (maximum) with a first.
      __m256 const start = _mm256_set1_ps(step.mode == 0 ? 0.0f : 1.0f);
      for (std::size_t x = 0; x < count; x += 8) {
        __m256 m = step.membership8(_mm256_load_ps(v + x));
        if (chroma != nullptr) {
          m = _mm256_mul_ps(m, core::unitOrZeroLanes(_mm256_div_ps(_mm256_load_ps(chroma + x), _mm256_set1_ps(0.02f))));
        }
        __m256 const prev = first ? start : _mm256_loadu_ps(mask + x);
        __m256 acc;
        if (step.mode == 1) {
          acc = _mm256_min_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), m), prev);
        } else if (step.mode == 2) {
          acc = _mm256_min_ps(m, prev);
        } else {
          acc = _mm256_max_ps(m, prev);
        }
        _mm256_storeu_ps(mask + x, acc);
      }
      first = false;
      continue;
#endif
      for (std::size_t x = 0; x < count; ++x) {
        float m = step.membership(v[x]);
        if (chroma != nullptr) m *= unitOrZero(chroma[x] / 0.02f);
        float const prev = first ? (step.mode == 0 ? 0.0f : 1.0f) : mask[x];
        if (step.mode == 1) {
          mask[x] = std::min(prev, 1.0f - m);
        } else if (step.mode == 2) {
          mask[x] = std::min(prev, m);
        } else {
          mask[x] = std::max(prev, m);
        }
      }
      first = false;
    }
    if (first) std::fill(mask, mask + count, 0.0f);
    if (invert) {
      for (std::size_t x = 0; x < count; ++x) mask[x] = 1.0f - mask[x];
    }
  }

#if defined(__AVX2__)
  // The normalised HSV coordinates of linear colours as the converter gives
  // them (rgbFamilyForward, normalizeCoords), eight at a time. The largest
  // and smallest channel are std::max and std::min of {r, g, b}: each later
  // channel replaces the one kept only when the comparison holds, which the
  // vector maximum and minimum do with the new channel as first operand
  // (NaN, −0 included). Where red is the largest, (g − b) / d lies in
  // [−1, 1] or is NaN, which the remainder by 6 leaves as it is, so the
  // branch picked is core::hsvSixthsPicked's.
  static void hsvCoordsRow(ColorSpaceInfo const& info, float const* red, float const* green, float const* blue,
                           std::size_t count, float* hue, float* saturation, float* value) {
    __m256 const zero = _mm256_setzero_ps();
    __m256 const full = _mm256_set1_ps(360.0f);
    __m256 const sixty = _mm256_set1_ps(60.0f);
    __m256 const hueMax = _mm256_set1_ps(info.rangeMax[0]);
    __m256 const satMin = _mm256_set1_ps(info.rangeMin[1]);
    __m256 const satWidth = _mm256_set1_ps(info.rangeMax[1] - info.rangeMin[1]);
    __m256 const valMin = _mm256_set1_ps(info.rangeMin[2]);
    __m256 const valWidth = _mm256_set1_ps(info.rangeMax[2] - info.rangeMin[2]);
    for (std::size_t i = 0; i < count; i += 8) {
      __m256 const r = _mm256_loadu_ps(red + i);
      __m256 const g = _mm256_loadu_ps(green + i);
      __m256 const b = _mm256_loadu_ps(blue + i);
      __m256 const mx = _mm256_max_ps(b, _mm256_max_ps(g, r));
      __m256 const mn = _mm256_min_ps(b, _mm256_min_ps(g, r));
      __m256 const d = _mm256_sub_ps(mx, mn);
      __m256 h = _mm256_mul_ps(sixty, core::hsvSixthsPicked(r, g, b, mx, d));
      h = _mm256_blendv_ps(h, _mm256_add_ps(h, full), _mm256_cmp_ps(h, zero, _CMP_LT_OQ));
      h = _mm256_blendv_ps(h, _mm256_sub_ps(h, full), _mm256_cmp_ps(h, full, _CMP_GE_OQ));
      h = _mm256_and_ps(h, _mm256_cmp_ps(d, zero, _CMP_GT_OQ));
      __m256 const s = _mm256_and_ps(_mm256_div_ps(d, mx), _mm256_cmp_ps(mx, zero, _CMP_GT_OQ));
      _mm256_storeu_ps(hue + i, _mm256_div_ps(h, hueMax));
      _mm256_storeu_ps(saturation + i, _mm256_div_ps(_mm256_sub_ps(s, satMin), satWidth));
      _mm256_storeu_ps(value + i, _mm256_div_ps(_mm256_sub_ps(mx, valMin), valWidth));
    }
  }
#endif
};

class MaskBuilderNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    MaskBuilderPlan const plan(ctx);
    core::ImageBuffer const* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // Both outputs get every sample of every pixel inside the image.
    std::optional<core::ImageBuffer> mask =
        makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!mask) return;
    std::optional<core::ImageBuffer> view =
        makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!view) return;
    // The loop zeroes the mask's tiles a cancelled run skipped; the view's
    // are zeroed after it from the same record.
    std::size_t const tileCount = mask->tiles.size();
    std::unique_ptr<bool[]> const reached(new bool[tileCount]());
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      constexpr int M = N < 3 ? N : 3;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *mask, [&](TileSpan const& tile) {
          if (tile.index < tileCount) reached[tile.index] = true;
          float const* in = src->tiles[tile.index]->data;
          float* grey = view->mutableTile(tile.tx, tile.ty)->mutableData();
          auto const columns = static_cast<std::size_t>(tile.columns);
          alignas(32) float rgb[3][core::kTileSize];
          alignas(32) float results[core::kTileSize];
          for (int y = 0; y < tile.rows; ++y) {
            float const* __restrict from = in + tileOffset(0, y, N);
            float* __restrict to = tile.out + tileOffset(0, y, N);
            float* __restrict shown = grey + tileOffset(0, y, N);
            std::size_t const padded = readPlanarColorRow<N>(from, columns, rgb[0], rgb[1], rgb[2]);
            plan.row(rgb[0], rgb[1], rgb[2], padded, results);
            for (std::size_t x = 0; x < columns; ++x) {
              float const* p = from + x * N;
              ColorTriple const c = readColor<N>(p);
              float const result = results[x];
              float const luma = luminance709(c);
#pragma GCC unroll 3
              for (int k = 0; k < M; ++k) {
                to[x * N + k] = result;
                shown[x * N + k] = luma + result * (c[static_cast<std::size_t>(k)] - luma);
              }
              if constexpr (N == 4) {
                to[x * N + 3] = p[3];
                shown[x * N + 3] = p[3];
              }
            }
          }
        });
      }
    });
    zeroTilesNotReached(*view, reached.get());
    setImageOutput(ctx, descriptor(), 0, std::move(*mask));
    setImageOutput(ctx, descriptor(), 1, std::move(*view));
  }

  // The kernel's word block would carry each qualifier's converter state,
  // whose layout no backend has fixed yet, so the node always runs on the CPU.
  bool evaluateGpu(runtime::EvalContext&) override { return false; }
};

std::vector<runtime::ParamSpec> qualifierParams(int n) {
  std::string const label = "Qualifier " + std::to_string(n);
  long long const channel = n == 2 ? 1 : (n == 3 ? 2 : 0);
  auto range = [&](char const* name, char const* text, double value, char const* hint) {
    return runtime::ParamSpec{.key = qualifierKey(n, name), .label = label + ": " + text,
                              .kind = runtime::ParamKind::Float, .defaultValue = value, .min = 0.0, .max = 1.0,
                              .uiHint = hint};
  };
  return {
      {.key = qualifierKey(n, "Active"), .label = label + " aktiv", .kind = runtime::ParamKind::Bool,
       .defaultValue = n == 1},
      makeColorSpaceParam(qualifierKey(n, "Space"), label + ": Farbraum", kQualifierSpaceChoices.data(),
                          kQualifierSpaceChoices.size(), 1),
      enumParam(qualifierKey(n, "Channel").c_str(), (label + ": Koordinate").c_str(), channel,
                {"Farbton", "Sättigung / Chroma", "Helligkeit", "Rot", "Grün", "Blau"}),
      range("SoftLow", "Weich unten", 0.0, "rangesoft"),
      range("Min", "Minimum", 0.0, "wrap"),
      range("Max", "Maximum", 1.0, "slider"),
      range("SoftHigh", "Weich oben", 1.0, "slider"),
      enumParam(qualifierKey(n, "Mode").c_str(), (label + ": Modus").c_str(), n == 1 ? 0 : 2,
                {"Addieren", "Subtrahieren", "Schneiden"}),
  };
}

}  // namespace

bool registerMaskBuilderNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.maskbuilder";
  d.displayName = "Masken-Baukasten";
  d.category = "Filter";
  d.description =
      "Baut eine Farb- und Tonmaske aus bis zu vier Qualifiern: jede Zeile wählt einen Farbraum (HSV, HSL, HSP, "
      "RGB, LCh, OKLCh), eine Koordinate (Farbton, Sättigung bzw. Chroma, Helligkeit oder einen RGB-Kanal), einen "
      "Bereich Min/Max mit Weich-Zonen (vier Griffe) und einen Modus (Addieren, Subtrahieren, Schneiden). Zweiter "
      "Ausgang: das Bild mit grau dargestelltem Ausgeschlossenen. Die Maske lässt sich über „Maske an Host“ "
      "ausgeben.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}, {"view", types.image.id, false}};
  for (int n = 1; n <= kQualifiers; ++n) {
    for (runtime::ParamSpec& p : qualifierParams(n)) d.params.push_back(std::move(p));
  }
  d.params.push_back(
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false});
  return registry.registerNode(d, runtime::makeNodeFactory<MaskBuilderNode>(d));
}

}  // namespace velto::nodes::detail
