// velto.blend.blendif: a layer over a base image, hidden where the layer's own
// colours or those of the base fall outside per-channel ranges (grey, red,
// green, blue; four handles each on a 0..255 scale). A second output gives
// the range visibility alone as a mask.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color/srgb_row_transfer.h"
#include "core/rgba_lanes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/grading_point_node.h"
#include "nodes/grading/qualifier_masks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

std::string blendIfParamKey(bool thisLayer, int channel, int handle) {
  return std::string(kBlendIfLayerWords[thisLayer ? 0 : 1]) + kBlendIfChannelWords[static_cast<std::size_t>(channel)] +
         kBlendIfHandleWords[static_cast<std::size_t>(handle)];
}

std::vector<float> blendIfGpuWords(BlendIfParams const& params, float opacity, bool useLayerAlpha,
                                   std::int32_t selector, std::int32_t layerChannels) {
  auto bits = [](std::int32_t v) { return std::bit_cast<float>(v); };
  std::vector<float> words;
  words.reserve(48);
  for (auto const* ranges : {&params.thisRanges, &params.underRanges}) {
    for (BlendIfRange const& r : *ranges) words.insert(words.end(), {r.black, r.splitBlack, r.splitWhite, r.white});
  }
  for (auto const* ranges : {&params.thisRanges, &params.underRanges}) {
    for (BlendIfRange const& r : *ranges) words.push_back(bits(r.isDefault() ? 0 : 1));
  }
  words.push_back(bits(params.linear ? 1 : 0));
  words.push_back(bits(params.active ? 1 : 0));
  words.push_back(opacity);
  words.push_back(bits(useLayerAlpha ? 1 : 0));
  words.push_back(bits(selector));
  words.push_back(bits(layerChannels));
  words.push_back(0.0f);
  words.push_back(0.0f);
  return words;
}

namespace {

constexpr int kBaseInput = 0;
constexpr int kLayerInput = 1;

BlendIfRange readBlendIfRange(runtime::EvalContext& ctx, bool thisLayer, int channel) {
  float h[4];
  for (int handle = 0; handle < 4; ++handle) {
    h[handle] = static_cast<float>(std::get<double>(ctx.param(blendIfParamKey(thisLayer, channel, handle))));
  }
  BlendIfRange r{h[0], h[1], h[2], h[3]};
  r.splitBlack = std::max(r.splitBlack, r.black);
  r.splitWhite = std::max(r.splitWhite, r.splitBlack);
  r.white = std::max(r.white, r.splitWhite);
  return r;
}

BlendIfParams readBlendIfParams(runtime::EvalContext& ctx) {
  BlendIfParams p;
  for (int channel = 0; channel < 4; ++channel) {
    p.thisRanges[static_cast<std::size_t>(channel)] = readBlendIfRange(ctx, true, channel);
    p.underRanges[static_cast<std::size_t>(channel)] = readBlendIfRange(ctx, false, channel);
  }
  p.linear = std::get<long long>(ctx.param("encoding")) == 1;
  for (int channel = 0; channel < 4; ++channel) {
    p.active = p.active || !p.thisRanges[static_cast<std::size_t>(channel)].isDefault() ||
               !p.underRanges[static_cast<std::size_t>(channel)].isDefault();
  }
  return p;
}

// out[i] = unitOrZero(in[i]) * 255 for i < count; eight at a time where the
// processor has AVX2, with the same operations per sample. `in` and `out` may
// be the same row.
inline void scaleUnitRow(float const* in, float* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__AVX2__)
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_mul_ps(core::unitOrZeroLanes(_mm256_loadu_ps(in + i)), _mm256_set1_ps(255.0f)));
  }
#endif
  for (; i < count; ++i) out[i] = unitOrZero(in[i]) * 255.0f;
}

// The red, green and blue of `count` RGBA pixels as planar rows, eight pixels
// at a time where the processor shuffles: only samples move.
inline void splitRgbRow(float const* __restrict from, std::size_t count, float* __restrict red,
                        float* __restrict green, float* __restrict blue) {
  std::size_t x = 0;
#if defined(__AVX2__)
  __m256i const pixelOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);  // undoes core::rgbaEightPixel
  for (; x + 8 <= count; x += 8) {
    core::RgbaEight const p(from + x * 4);
    _mm256_storeu_ps(red + x, _mm256_permutevar8x32_ps(p.r, pixelOrder));
    _mm256_storeu_ps(green + x, _mm256_permutevar8x32_ps(p.g, pixelOrder));
    _mm256_storeu_ps(blue + x, _mm256_permutevar8x32_ps(p.b, pixelOrder));
  }
#endif
  for (; x < count; ++x) {
    red[x] = from[x * 4];
    green[x] = from[x * 4 + 1];
    blue[x] = from[x * 4 + 2];
  }
}

// Component values as the ranges compare them: sRGB-encoded unless linear,
// clamped to [0, 1] (NaN to 0), times 255. A row at a time, the encoding
// with the row encoder (bit for bit the per-sample one).
class BlendIfScale {
 public:
  explicit BlendIfScale(bool linear) : linear_(linear) {}

  // out[i] for the component at from[i * Stride], i < count; x is scratch.
  template <int Stride>
  void row(float const* from, std::size_t count, float* x, float* out) const {
    if constexpr (Stride == 1) {
      if (!linear_) {
        encodeSrgbMirroredRow(from, x, count);
        from = x;
      }
      scaleUnitRow(from, out, count);
    } else {
      for (std::size_t i = 0; i < count; ++i) x[i] = from[i * Stride];
      if (!linear_) encodeSrgbMirroredRow(x, x, count);
      scaleUnitRow(x, out, count);
    }
  }

 private:
  bool linear_;
};

// The rising part (0 up to the black handle, 1 from the split black one) and
// the falling part (1 up to the split white handle, 0 from the white one) of
// a range at the value v (0..255); its visibility is their minimum. As v
// grows the rising part never falls and the falling part never rises, soft
// or hard, whatever the handles.
struct BlendIfRangeParts {
  float lo;
  float hi;
};

inline BlendIfRangeParts blendIfRangeParts(BlendIfRange const& r, float v) {
  float const x = v < 255.0f ? v : 255.0f;
  float const lo = r.splitBlack > r.black ? unitOrZero((x - r.black) / (r.splitBlack - r.black))
                                          : (x >= r.black ? 1.0f : 0.0f);
  float const hi = r.white > r.splitWhite ? unitOrZero((r.white - x) / (r.white - r.splitWhite))
                                          : (x <= r.white ? 1.0f : 0.0f);
  return {lo, hi};
}

// The visibility of the values v[i] (0..255) under one range, multiplied into
// weight[i]; eight at a time where the processor has AVX2, with the same
// operations per sample, the conditionals as the minimum (x < 255, lo < hi
// hand on their first operand where they hold) and masks of the comparisons.
inline void applyBlendIfRange(BlendIfRange const& r, float const* __restrict v, float* __restrict weight,
                              std::size_t count) {
  bool const rising = r.splitBlack > r.black;
  bool const falling = r.white > r.splitWhite;
  float const riseWidth = r.splitBlack - r.black;
  float const fallWidth = r.white - r.splitWhite;
  std::size_t i = 0;
#if defined(__AVX2__)
  __m256 const one = _mm256_set1_ps(1.0f);
  __m256 const black = _mm256_set1_ps(r.black);
  __m256 const white = _mm256_set1_ps(r.white);
  for (; i + 8 <= count; i += 8) {
    __m256 const x = _mm256_min_ps(_mm256_loadu_ps(v + i), _mm256_set1_ps(255.0f));
    __m256 const lo = rising ? core::unitOrZeroLanes(_mm256_div_ps(_mm256_sub_ps(x, black), _mm256_set1_ps(riseWidth)))
                             : _mm256_and_ps(one, _mm256_cmp_ps(x, black, _CMP_GE_OQ));
    __m256 const hi = falling ? core::unitOrZeroLanes(_mm256_div_ps(_mm256_sub_ps(white, x), _mm256_set1_ps(fallWidth)))
                              : _mm256_and_ps(one, _mm256_cmp_ps(x, white, _CMP_LE_OQ));
    _mm256_storeu_ps(weight + i, _mm256_mul_ps(_mm256_loadu_ps(weight + i), _mm256_min_ps(lo, hi)));
  }
#endif
  for (; i < count; ++i) {
    auto const [lo, hi] = blendIfRangeParts(r, v[i]);
    weight[i] *= lo < hi ? lo : hi;
  }
}

// A range that differs from its default, with the image it reads.
struct ActiveRange {
  int source = 0;   // 0 the layer (this), 1 the base (under)
  int channel = 0;  // 0 grey, 1 red, 2 green, 3 blue
  BlendIfRange range;
};

// Where the components' keys alone settle a range's visibility, so that only
// the other pixels need the exact sRGB encoding. A component's key is
// max(c, +0) (NaN and negatives +0), and its scaled value
// S(c) = unitOrZero(encodeSrgbMirrored(c)) × 255 is S(key) on every float.
// S is non-decreasing over the keys outside [kEncodeStepLow,
// kEncodeStepHigh], around the curve's switch from its line to its power
// where it steps down once by a hair, and every S inside lies between those
// of the keys just outside (all three checked over all 2^32 floats by
// `srgb_transfer_check blendif`). The
// thresholds below are keys outside the step, so for keys m <= M where M is
// at most a threshold t, every S up to M is at most S(t), and for m at least
// t every S from m is at least S(t). A pixel's grey (each product and sum
// rounded, which keeps the order) then lies between the grey of three
// components of S(t) for such thresholds around its smallest and largest
// keys m and M, and a component's value is that of its key. The rising part
// of a range is non-decreasing and its falling part non-increasing in the
// value: M up to `lowTo` gives a rising part of 0 and so the visibility +0,
// m from `highFrom` a falling part of 0, and m from `oneFrom` with M up to
// `oneTo` both parts 1 and so the visibility 1. `low`, `one` and `high` are
// values that give those visibilities; NaN keys mark what no key reaches.
struct SettledRange {
  float lowTo, oneFrom, oneTo, highFrom;  // keys
  float low, one, high;                   // values
};

// The value a range compares for a pixel whose components all have `key`
// (grey, channel 0) or for a component of that key.
inline float keyValue(int channel, float key) {
  float encoded = 0.0f;
  encodeSrgbMirroredRow(&key, &encoded, 1);
  float const s = unitOrZero(encoded) * 255.0f;
  return channel == 0 ? 0.299f * s + 0.587f * s + 0.114f * s : s;
}

// The largest key outside the step (+0 to +inf) where `holds`, which holds
// on a beginning of those keys in order; NaN where it holds on none.
template <class Holds>
float lastKeyWhere(Holds const& holds) {
  auto const key = [](std::uint32_t bits) { return std::bit_cast<float>(bits); };
  auto const search = [&](std::uint32_t first, std::uint32_t last) {
    if (!holds(key(first))) return std::numeric_limits<float>::quiet_NaN();
    while (first < last) {
      std::uint32_t const middle = first + (last - first + 1) / 2;
      if (holds(key(middle))) {
        first = middle;
      } else {
        last = middle - 1;
      }
    }
    return key(first);
  };
  std::uint32_t const above = std::bit_cast<std::uint32_t>(kEncodeStepHigh) + 1;
  return holds(key(above)) ? search(above, std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity()))
                           : search(0, std::bit_cast<std::uint32_t>(kEncodeStepLow) - 1);
}

// The smallest key outside the step where `holds`, which holds on an end of
// those keys; NaN where it holds on none.
template <class Holds>
float firstKeyWhere(Holds const& holds) {
  float const last = lastKeyWhere([&](float key) { return !holds(key); });
  if (last != last) return 0.0f;
  if (last == std::numeric_limits<float>::infinity()) return std::numeric_limits<float>::quiet_NaN();
  std::uint32_t next = std::bit_cast<std::uint32_t>(last) + 1;
  if (next == std::bit_cast<std::uint32_t>(kEncodeStepLow)) next = std::bit_cast<std::uint32_t>(kEncodeStepHigh) + 1;
  return std::bit_cast<float>(next);
}

inline SettledRange settleRange(ActiveRange const& a) {
  auto const parts = [&](float key) { return blendIfRangeParts(a.range, keyValue(a.channel, key)); };
  SettledRange s{};
  s.lowTo = lastKeyWhere([&](float key) { return parts(key).lo == 0.0f; });
  s.oneFrom = firstKeyWhere([&](float key) { return parts(key).lo == 1.0f; });
  s.oneTo = lastKeyWhere([&](float key) { return parts(key).hi == 1.0f; });
  s.highFrom = firstKeyWhere([&](float key) { return parts(key).hi == 0.0f; });
  s.low = keyValue(a.channel, s.lowTo);
  s.one = keyValue(a.channel, s.oneFrom);
  s.high = keyValue(a.channel, s.highFrom);
  return s;
}

struct BlendIfPlan {
  std::vector<ActiveRange> ranges;
  std::vector<SettledRange> settled;  // per range, for sRGB-encoded values
  BlendIfScale scale{false};
  float opacity = 1.0f;
  bool useLayerAlpha = true;
  bool linear = false;

  explicit BlendIfPlan(BlendIfParams const& params) : scale(params.linear), linear(params.linear) {
    for (int channel = 0; channel < 4; ++channel) {
      auto const k = static_cast<std::size_t>(channel);
      if (!params.thisRanges[k].isDefault()) ranges.push_back({0, channel, params.thisRanges[k]});
      if (!params.underRanges[k].isDefault()) ranges.push_back({1, channel, params.underRanges[k]});
    }
    if (!linear) {
      for (ActiveRange const& a : ranges) settled.push_back(settleRange(a));
    }
  }
};

// The sample index of colour component c (0 to 2) in a pixel of n channels:
// grey images repeat their first channel, two channels read (c0, c1, c0).
constexpr std::size_t componentIndex(int n, int c) {
  return static_cast<std::size_t>(n >= 3 ? c : (n == 2 && c == 1 ? 1 : 0));
}

// The visibility of one tile row, into v: the product over the active ranges.
// Each image's scaled components are worked out once per row, when a range
// first needs them; layer pixels past `reach` are black.
template <int N, int L>
void blendIfVisibilityRow(BlendIfPlan const& plan, float const* base, float const* layer, std::size_t reach,
                          std::size_t columns, float* v) {
  float scaled[2][3][core::kTileSize];
  bool ready[2][3] = {};
  float t[core::kTileSize];
  float value[core::kTileSize];
  // Four-channel pixels are split into their components once, when a range
  // first needs one.
  float split[2][3][core::kTileSize];
  bool splitReady[2] = {};
  auto scaleRow = [&](int source, int c, float const* row, int channels, std::size_t count, float* out) {
    if (channels == 4) {
      if (!splitReady[source]) {
        splitRgbRow(row, count, split[source][0], split[source][1], split[source][2]);
        splitReady[source] = true;
      }
      plan.scale.row<1>(split[source][c], count, t, out);
    } else if (channels == 3) {
      plan.scale.row<3>(row + c, count, t, out);
    } else if (channels == 2) {
      plan.scale.row<2>(row + componentIndex(2, c), count, t, out);
    } else {
      plan.scale.row<1>(row, count, t, out);
    }
  };
  auto component = [&](int source, int c) -> float const* {
    float* out = scaled[source][c];
    if (!ready[source][c]) {
      if (source == 0) {
        if (reach > 0) scaleRow(0, c, layer, L, reach, out);
        std::fill(out + reach, out + columns, 0.0f);
      } else {
        scaleRow(1, c, base, N, columns, out);
      }
      ready[source][c] = true;
    }
    return out;
  };
  std::fill(v, v + columns, 1.0f);
  for (ActiveRange const& a : plan.ranges) {
    float const* values = nullptr;
    if (a.channel == 0) {
      float const* r = component(a.source, 0);
      float const* g = component(a.source, 1);
      float const* b = component(a.source, 2);
      for (std::size_t i = 0; i < columns; ++i) value[i] = 0.299f * r[i] + 0.587f * g[i] + 0.114f * b[i];
      values = value;
    } else {
      values = component(a.source, a.channel - 1);
    }
    applyBlendIfRange(a.range, values, v, columns);
  }
}

#if defined(__AVX2__)
// blendIfVisibilityRow for sRGB-encoded values: the pixels whose keys settle
// every range of an image (SettledRange) take the values that stand for
// their visibilities, and only the others are encoded and scaled, gathered
// into short rows, their values put back in place. The ranges then multiply
// their visibilities in as before.
template <int N, int L>
void blendIfSettledVisibilityRow(BlendIfPlan const& plan, float const* base, float const* layer, std::size_t reach,
                                 std::size_t columns, float* v) {
  constexpr std::size_t kMaxRanges = 8;
  alignas(32) float raw[2][3][core::kTileSize];
  std::uint8_t open[2][core::kTileSize / 8] = {};  // a bit per pixel whose value stays open
  alignas(32) float values[kMaxRanges][core::kTileSize];
  float gathered[3][core::kTileSize];
  float scaled[3][core::kTileSize];
  float t[core::kTileSize];
  std::uint16_t where[core::kTileSize];
  std::size_t const counts[2] = {reach, columns};
  std::size_t const padded[2] = {(reach + 7) & ~std::size_t{7}, (columns + 7) & ~std::size_t{7}};
  bool used[2] = {};
  for (ActiveRange const& a : plan.ranges) used[a.source] = true;
  for (int source = 0; source < 2; ++source) {
    if (!used[source]) continue;
    float const* row = source == 0 ? layer : base;
    int const channels = source == 0 ? L : N;
    std::size_t const count = counts[source];
    if (channels == 4) {
      splitRgbRow(row, count, raw[source][0], raw[source][1], raw[source][2]);
    } else {
      for (int c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < count; ++i) raw[source][c][i] = row[i * channels + componentIndex(channels, c)];
      }
    }
    for (int c = 0; c < 3; ++c) std::fill(raw[source][c] + count, raw[source][c] + padded[source], 0.0f);
  }
  // The values that stand for settled pixels, and which pixels stay open.
  __m256 const zero = _mm256_setzero_ps();
  for (std::size_t k = 0; k < plan.ranges.size(); ++k) {
    ActiveRange const& a = plan.ranges[k];
    SettledRange const& settled = plan.settled[k];
    auto const* components = raw[a.source];
    for (std::size_t i = 0; i < padded[a.source]; i += 8) {
      __m256 smallest;
      __m256 largest;
      if (a.channel == 0) {
        __m256 const r = _mm256_max_ps(_mm256_load_ps(components[0] + i), zero);
        __m256 const g = _mm256_max_ps(_mm256_load_ps(components[1] + i), zero);
        __m256 const b = _mm256_max_ps(_mm256_load_ps(components[2] + i), zero);
        smallest = _mm256_min_ps(_mm256_min_ps(r, g), b);
        largest = _mm256_max_ps(_mm256_max_ps(r, g), b);
      } else {
        smallest = _mm256_max_ps(_mm256_load_ps(components[a.channel - 1] + i), zero);
        largest = smallest;
      }
      __m256 const low = _mm256_cmp_ps(largest, _mm256_set1_ps(settled.lowTo), _CMP_LE_OQ);
      __m256 const one = _mm256_and_ps(_mm256_cmp_ps(smallest, _mm256_set1_ps(settled.oneFrom), _CMP_GE_OQ),
                                       _mm256_cmp_ps(largest, _mm256_set1_ps(settled.oneTo), _CMP_LE_OQ));
      __m256 const high = _mm256_cmp_ps(smallest, _mm256_set1_ps(settled.highFrom), _CMP_GE_OQ);
      __m256 const settles = _mm256_or_ps(_mm256_or_ps(low, one), high);
      __m256 value = _mm256_blendv_ps(_mm256_set1_ps(settled.high), _mm256_set1_ps(settled.one), one);
      value = _mm256_blendv_ps(value, _mm256_set1_ps(settled.low), low);
      _mm256_store_ps(values[k] + i, value);
      open[a.source][i / 8] |= static_cast<std::uint8_t>(~_mm256_movemask_ps(settles));
    }
    std::fill(values[k] + counts[a.source], values[k] + columns, 0.0f);  // black past the layer's edge
  }
  // The open pixels' values, exact (the rows gathered padded with black to
  // whole groups of eight).
  for (int source = 0; source < 2; ++source) {
    if (!used[source]) continue;
    std::size_t n = 0;
    for (std::size_t group = 0; group < padded[source] / 8; ++group) {
      for (unsigned lanes = open[source][group]; lanes != 0; lanes &= lanes - 1) {
        std::size_t const i = group * 8 + static_cast<std::size_t>(std::countr_zero(lanes));
        if (i >= counts[source]) break;
        where[n] = static_cast<std::uint16_t>(i);
        for (int c = 0; c < 3; ++c) gathered[c][n] = raw[source][c][i];
        ++n;
      }
    }
    if (n == 0) continue;
    std::size_t const whole = (n + 7) & ~std::size_t{7};
    bool needed[3] = {};
    for (ActiveRange const& a : plan.ranges) {
      if (a.source != source) continue;
      for (int c = 0; c < 3; ++c) needed[c] = needed[c] || a.channel == 0 || a.channel == c + 1;
    }
    for (int c = 0; c < 3; ++c) {
      if (!needed[c]) continue;
      std::fill(gathered[c] + n, gathered[c] + whole, 0.0f);
      plan.scale.row<1>(gathered[c], whole, t, scaled[c]);
    }
    for (std::size_t k = 0; k < plan.ranges.size(); ++k) {
      ActiveRange const& a = plan.ranges[k];
      if (a.source != source) continue;
      if (a.channel == 0) {
        for (std::size_t j = 0; j < whole; ++j) t[j] = 0.299f * scaled[0][j] + 0.587f * scaled[1][j] + 0.114f * scaled[2][j];
        for (std::size_t j = 0; j < n; ++j) values[k][where[j]] = t[j];
      } else {
        for (std::size_t j = 0; j < n; ++j) values[k][where[j]] = scaled[a.channel - 1][j];
      }
    }
  }
  std::fill(v, v + columns, 1.0f);
  for (std::size_t k = 0; k < plan.ranges.size(); ++k) applyBlendIfRange(plan.ranges[k].range, values[k], v, columns);
}
#endif

#if defined(__AVX2__)
// blendIfTile's writes of one row of four-channel base pixels, a pixel at a
// time in four lanes: u + coverage (layer − u) in every lane (0 − u past the
// layer's edge), the visibility in the colour lanes of the mask, and the
// base's alpha over the fourth lane of both, each lane with the operations
// the loops below give its sample.
template <int L>
void blendIfRowRgba(float const* __restrict from, float const* __restrict over, float const* coverage,
                    float const* visibility, std::size_t reach, std::size_t columns, float* __restrict to,
                    float* __restrict visible) {
  constexpr int kAlphaLane = 0x8;
  for (std::size_t x = 0; x < columns; ++x) {
    __m128 const u = _mm_loadu_ps(from + x * 4);
    __m128 layer = _mm_setzero_ps();
    if (x < reach) {
      float const* o = over + x * L;
      if constexpr (L == 4) {
        layer = _mm_loadu_ps(o);
      } else {
        layer = _mm_setr_ps(o[componentIndex(L, 0)], o[componentIndex(L, 1)], o[componentIndex(L, 2)], 0.0f);
      }
    }
    __m128 const blended = _mm_add_ps(u, _mm_mul_ps(_mm_set1_ps(coverage[x]), _mm_sub_ps(layer, u)));
    _mm_storeu_ps(to + x * 4, _mm_blend_ps(blended, u, kAlphaLane));
    _mm_storeu_ps(visible + x * 4, _mm_blend_ps(_mm_set1_ps(visibility[x]), u, kAlphaLane));
  }
}
#endif

#if defined(__AVX2__)
// blendIfTile's coverage and writes of one row of four-channel base and layer
// pixels, eight pixels at a time in registers (the last ones of a row and the
// layer's past its edge through buffers padded with black): the coverage as
// visibility × opacity × alpha, u + coverage (layer − u) in the colour lanes
// of the image, the visibility in those of the mask and the base's alpha over
// the fourth lane of both, each sample with the operations the loops below
// give it. `to` and `visible` lie on a 32-byte boundary (a tile's row); whole
// groups go past the caches in two whole lines, so outputs too large for
// them are not read from memory before they are overwritten (the caller
// fences).
// Eight pixels stored as RgbaEight::store stores them, past the caches; `to`
// lies on a 32-byte boundary.
inline void streamRgbaEight(core::RgbaEight& pixels, float* to) {
  core::transposeRgbaEight(pixels.r, pixels.g, pixels.b, pixels.a);
  _mm256_stream_ps(to, pixels.r);
  _mm256_stream_ps(to + 8, pixels.g);
  _mm256_stream_ps(to + 16, pixels.b);
  _mm256_stream_ps(to + 24, pixels.a);
}

inline void blendIfRowRgbaEight(float const* __restrict from, float const* __restrict over,
                                float const* __restrict visibility, float opacity, bool useLayerAlpha,
                                std::size_t reach, std::size_t columns, float* __restrict to,
                                float* __restrict visible) {
  __m256i const pairOrder = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);  // the lanes core::RgbaEight takes
  for (std::size_t x = 0; x < columns; x += 8) {
    std::size_t const count = std::min<std::size_t>(8, columns - x);
    std::size_t const inside = x < reach ? std::min<std::size_t>(8, reach - x) : 0;
    alignas(32) float basePixels[32];
    alignas(32) float layerPixels[32];
    alignas(32) float visibilities[8];
    float const* u = from + x * 4;
    float const* o = inside > 0 ? over + x * 4 : nullptr;
    float const* v = visibility + x;
    if (count < 8) {
      std::fill(std::copy(u, u + count * 4, basePixels), basePixels + 32, 0.0f);
      std::fill(std::copy(v, v + count, visibilities), visibilities + 8, 0.0f);
      u = basePixels;
      v = visibilities;
    }
    if (inside < 8) {
      std::fill(o != nullptr ? std::copy(o, o + inside * 4, layerPixels) : layerPixels, layerPixels + 32, 0.0f);
      o = layerPixels;
    }
    core::RgbaEight image(u);
    core::RgbaEight const layer(o);
    __m256 const vis = _mm256_permutevar8x32_ps(_mm256_loadu_ps(v), pairOrder);
    __m256 const alpha = useLayerAlpha ? layer.a : _mm256_set1_ps(1.0f);
    __m256 const coverage = _mm256_mul_ps(_mm256_mul_ps(vis, _mm256_set1_ps(opacity)), alpha);
    image.r = _mm256_add_ps(image.r, _mm256_mul_ps(coverage, _mm256_sub_ps(layer.r, image.r)));
    image.g = _mm256_add_ps(image.g, _mm256_mul_ps(coverage, _mm256_sub_ps(layer.g, image.g)));
    image.b = _mm256_add_ps(image.b, _mm256_mul_ps(coverage, _mm256_sub_ps(layer.b, image.b)));
    core::RgbaEight mask = image;
    mask.r = vis;
    mask.g = vis;
    mask.b = vis;
    if (count == 8) {
      streamRgbaEight(image, to + x * 4);
      streamRgbaEight(mask, visible + x * 4);
    } else {
      image.store(basePixels);
      std::copy(basePixels, basePixels + count * 4, to + x * 4);
      mask.store(basePixels);
      std::copy(basePixels, basePixels + count * 4, visible + x * 4);
    }
  }
}
#endif

// One output tile pair for a base of N and a layer of L channels. Pixels past
// the layer's edge (a layer smaller than the base, anchored top left) are
// black with alpha 0.
template <int N, int L>
void blendIfTile(BlendIfPlan const& plan, core::ImageBuffer const& layer, TileSpan const& tile, float const* base,
                 float* image, float* mask) {
  constexpr int M = N < 3 ? N : 3;
  bool const hasLayerTile = tile.tx < layer.tilesAcross() && tile.ty < layer.tilesDown();
  float const* layerTile = hasLayerTile ? layer.tile(tile.tx, tile.ty)->data : nullptr;
  auto const columns = static_cast<std::size_t>(tile.columns);
  float visibility[core::kTileSize];
  float coverage[core::kTileSize];
  for (int y = 0; y < tile.rows; ++y) {
    float const* __restrict from = base + tileOffset(0, y, N);
    float* __restrict to = image + tileOffset(0, y, N);
    float* __restrict visible = mask + tileOffset(0, y, N);
    float const* over = layerTile != nullptr ? layerTile + tileOffset(0, y, L) : nullptr;
    auto const reach = static_cast<std::size_t>(
        hasLayerTile && tile.y0 + y < layer.desc.height ? std::clamp(layer.desc.width - tile.x0, 0, tile.columns)
                                                        : 0);
    if (plan.ranges.empty()) {
      std::fill(visibility, visibility + columns, 1.0f);
    } else {
#if defined(__AVX2__)
      if (!plan.linear) {
        blendIfSettledVisibilityRow<N, L>(plan, from, over, reach, columns, visibility);
      } else {
        blendIfVisibilityRow<N, L>(plan, from, over, reach, columns, visibility);
      }
#else
      blendIfVisibilityRow<N, L>(plan, from, over, reach, columns, visibility);
#endif
    }
#if defined(__AVX2__)
    if constexpr (N == 4 && L == 4) {
      blendIfRowRgbaEight(from, over, visibility, plan.opacity, plan.useLayerAlpha, reach, columns, to, visible);
      continue;
    }
#endif
    for (std::size_t x = 0; x < columns; ++x) {
      float alpha = 1.0f;
      if (plan.useLayerAlpha) alpha = x >= reach ? 0.0f : (L == 4 ? over[x * L + 3] : 1.0f);
      coverage[x] = visibility[x] * plan.opacity * alpha;
    }
#if defined(__AVX2__)
    if constexpr (N == 4) {
      blendIfRowRgba<L>(from, over, coverage, visibility, reach, columns, to, visible);
      continue;
    }
#endif
    // Inside the layer, then the black past its edge.
    for (std::size_t x = 0; x < reach; ++x) {
#pragma GCC unroll 3
      for (int c = 0; c < M; ++c) {
        float const u = from[x * N + c];
        to[x * N + c] = u + coverage[x] * (over[x * L + componentIndex(L, c)] - u);
      }
    }
    for (std::size_t x = reach; x < columns; ++x) {
#pragma GCC unroll 3
      for (int c = 0; c < M; ++c) to[x * N + c] = from[x * N + c] + coverage[x] * (0.0f - from[x * N + c]);
    }
    for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 3
      for (int c = 0; c < M; ++c) visible[x * N + c] = visibility[x];
      if constexpr (N == 4) {
        to[x * N + 3] = from[x * N + 3];
        visible[x * N + 3] = from[x * N + 3];
      }
    }
  }
}

class BlendIfNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    core::ImageBuffer const* base = requireImageInput(ctx, descriptor(), kBaseInput);
    core::ImageBuffer const* layer = base ? requireImageInput(ctx, descriptor(), kLayerInput) : nullptr;
    if (!base || !layer) return;
    auto const opacity = static_cast<float>(std::get<double>(ctx.param("opacity")));
    bool const useLayerAlpha = std::get<bool>(ctx.param("useLayerAlpha"));
    BlendIfPlan plan(readBlendIfParams(ctx));
    plan.opacity = opacity;
    plan.useLayerAlpha = useLayerAlpha;
    // Both outputs get every sample of every pixel inside the image. The loop
    // zeroes the image's tiles a cancelled run skipped; the mask's are zeroed
    // after it from the same record.
    std::optional<core::ImageBuffer> image =
        makeOutputImage(ctx, descriptor(), base->desc, core::TileFill::ForOverwrite);
    if (!image) return;
    std::optional<core::ImageBuffer> mask =
        makeOutputImage(ctx, descriptor(), base->desc, core::TileFill::ForOverwrite);
    if (!mask) return;
    std::size_t const tileCount = image->tiles.size();
    std::unique_ptr<bool[]> const reached(new bool[tileCount]());
    withChannelCount(base->desc.channels, [&](auto baseChannels) {
      constexpr int N = decltype(baseChannels)::value;
      withChannelCount(layer->desc.channels, [&](auto layerChannels) {
        constexpr int L = decltype(layerChannels)::value;
        if constexpr (N >= 1 && L >= 1) {
          forEachOutputTile(ctx, *image, [&](TileSpan const& tile) {
            if (tile.index < tileCount) reached[tile.index] = true;
            blendIfTile<N, L>(plan, *layer, tile, base->tiles[tile.index]->data, tile.out,
                              mask->mutableTile(tile.tx, tile.ty)->mutableData());
#if defined(__AVX2__)
            // The streamed stores are seen by other threads before the tile counts as done.
            if constexpr (N == 4 && L == 4) _mm_sfence();
#endif
          });
        }
      });
    });
    zeroTilesNotReached(*mask, reached.get());
    setImageOutput(ctx, descriptor(), 0, std::move(*image));
    setImageOutput(ctx, descriptor(), 1, std::move(*mask));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    runtime::GpuBackend* backend = ctx.gpuBackend();
    if (backend == nullptr || ctx.isCancelled()) return false;
    std::optional<ImageShape> const baseShape = usableImageShape(ctx.input(kBaseInput));
    std::optional<ImageShape> const layerShape = usableImageShape(ctx.input(kLayerInput));
    if (!baseShape || !layerShape || !baseShape->sameSize(*layerShape)) return false;
    BlendIfParams const params = readBlendIfParams(ctx);
    auto const opacity = static_cast<float>(std::get<double>(ctx.param("opacity")));
    bool const useLayerAlpha = std::get<bool>(ctx.param("useLayerAlpha"));
    core::GpuImage const base = gpuImageInput(ctx, kBaseInput, true);
    core::GpuImage const layer = gpuImageInput(ctx, kLayerInput, false);
    if (base.empty() || layer.empty() || base.state->floatSamples != layer.state->floatSamples) return false;
    static constexpr char kKernel[] = "velto.blend.blendif";
    core::GpuImage outputs[2];
    for (std::int32_t selector = 0; selector < 2; ++selector) {
      outputs[selector] = backend->createImage(base.state->width, base.state->height, base.state->channels,
                                               base.state->floatSamples != 0);
      if (outputs[selector].empty()) return false;
      std::vector<float> const words = blendIfGpuWords(params, opacity, useLayerAlpha, selector, layerShape->channels);
      runtime::KernelInputs extra;
      extra.images = {&layer};
      if (!backend->runKernelInto(kKernel, sizeof(kKernel) - 1, base, outputs[selector], &words, extra)) return false;
    }
    for (int i = 0; i < 2; ++i) {
      core::TypeRef const type = ctx.types().findById(descriptor().outputs[static_cast<std::size_t>(i)].type);
      ctx.setOutput(i, core::makeValue<core::GpuImage>(type, std::move(outputs[i])));
    }
    return true;
  }
};

runtime::ParamSpec rangeParam(bool thisLayer, int channel, int handle) {
  static constexpr char const* kLayerLabels[] = {"Diese Ebene ", "Darunter "};
  static constexpr char const* kChannelLabels[] = {"Grau", "Rot", "Grün", "Blau"};
  static constexpr char const* kHandleLabels[] = {"Schwarz", "Schwarz geteilt", "Weiß geteilt", "Weiß"};
  runtime::ParamSpec p;
  p.key = blendIfParamKey(thisLayer, channel, handle);
  p.label = std::string(kLayerLabels[thisLayer ? 0 : 1]) + kChannelLabels[channel] + ": " + kHandleLabels[handle];
  p.kind = runtime::ParamKind::Float;
  p.defaultValue = handle < 2 ? 0.0 : 255.0;
  p.min = 0.0;
  p.max = 255.0;
  if (handle == 0) p.uiHint = channel == 0 ? "rangesoft:luma" : "rangesoft";
  return p;
}

}  // namespace

bool registerBlendIfNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.blend.blendif";
  d.displayName = "Blend If";
  d.category = "Blend";
  d.description =
      "Blendet eine Ebene über das Bild darunter und blendet sie dabei abhängig von ihren eigenen Werten und denen "
      "des Bildes darunter aus – wie „Fülloptionen: Blend If“ in Photoshop. Je Grau, Rot, Grün und Blau zwei "
      "Regler („Diese Ebene“ und „Darunter“) mit je vier Griffen in 0 bis 255 (Schwarzpunkt, geteilter "
      "Schwarzpunkt, geteilter Weißpunkt, Weißpunkt). Zweiter Ausgang: die Sichtbarkeit als Maske.";
  d.version = {0, 1, 0};
  d.inputs = {{"base", types.image.id, false}, {"layer", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"mask", types.image.id, false}};
  d.params = {
      {.key = "opacity", .label = "Deckkraft", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 1.0, .uiHint = "slider"},
      {.key = "useLayerAlpha", .label = "Alpha der Ebene verwenden", .kind = runtime::ParamKind::Bool,
       .defaultValue = true},
      enumParam("encoding", "Werte", 0, {"sRGB-kodiert (wie Photoshop)", "Linear"}),
  };
  for (bool thisLayer : {true, false}) {
    for (int channel = 0; channel < 4; ++channel) {
      for (int handle = 0; handle < 4; ++handle) d.params.push_back(rangeParam(thisLayer, channel, handle));
    }
  }
  return registry.registerNode(d, runtime::makeNodeFactory<BlendIfNode>(d));
}

}  // namespace velto::nodes::detail
