// velto.adjust.selectivecolor: cyan, magenta, yellow and black added or taken
// away per colour range (six hues, whites, neutrals, blacks). A pixel belongs
// to the ranges by weights from its hue, chroma and brightness in the sRGB
// encoding; "Relativ" scales an adjustment by the ink present (or missing),
// "Absolut" adds it as it is.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/color/cube_root_lanes.h"
#include "core/rgba_lanes.h"
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/adjust/adjust_parts.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"

namespace velto::nodes::detail {

namespace {

struct SelectiveColorRange {
  char const* key;
  char const* label;
};
constexpr SelectiveColorRange kRanges[kSelectiveColorRanges] = {
    {"red", "Rot"},   {"yellow", "Gelb"},   {"green", "Grün"},       {"cyan", "Cyan"},     {"blue", "Blau"},
    {"magenta", "Magenta"}, {"white", "Weiß"}, {"neutral", "Neutral"}, {"black", "Schwarz"}};

struct SelectiveColorInk {
  char const* suffix;
  char const* label;
};
constexpr SelectiveColorInk kInks[kSelectiveColorInks] = {
    {"Cyan", "Cyan"}, {"Magenta", "Magenta"}, {"Yellow", "Gelb"}, {"Black", "Schwarz"}};

constexpr float kHueCentres[6] = {0.0f, 60.0f, 120.0f, 180.0f, 240.0f, 300.0f};

// The 36 adjustments as single-precision values, and whether all are 0.
SelectiveColorMatrix readAdjustments(runtime::EvalContext& ctx, bool& neutral) {
  SelectiveColorMatrix adjust{};
  neutral = true;
  for (std::size_t r = 0; r < kSelectiveColorRanges; ++r) {
    for (std::size_t i = 0; i < kSelectiveColorInks; ++i) {
      adjust[r][i] = static_cast<float>(std::get<double>(ctx.param(selectiveColorParamKey(r, i))));
      if (adjust[r][i] != 0.0f) neutral = false;
    }
  }
  return adjust;
}

// An ink moved by an adjustment: relative adjustments scale by the ink present
// when they take away and by the ink missing when they add.
template <bool Absolute>
inline float moveInk(float ink, float delta) {
  const float applied = Absolute ? delta : delta * (delta < 0.0f ? ink : 1.0f - ink);
  const float moved = ink + applied;
  return clampToUnit(moved);
}

// The rule on a pixel's sRGB-encoded red, green and blue (encodeSrgbMirrored),
// in place: what the node does between the row's encoding and its decoding.
template <bool Absolute>
struct SelectiveColorEncoded {
  SelectiveColorMatrix adjust;

  void operator()(float& red, float& green, float& blue) const {
    const float r = red;
    const float g = green;
    const float b = blue;
    const float max = std::max(r, std::max(g, b));
    const float min = std::min(r, std::min(g, b));
    const float chroma = max - min;
    float hue = 0.0f;
    if (chroma > 0.000001f) {
      if (max == r) {
        hue = 60.0f * std::fmod((g - b) / chroma + 6.0f, 6.0f);
      } else if (max == g) {
        hue = 60.0f * ((b - r) / chroma + 2.0f);
      } else {
        hue = 60.0f * ((r - g) / chroma + 4.0f);
      }
    }
    float weights[kSelectiveColorRanges];
    for (int k = 0; k < 6; ++k) {
      float d = std::fabs(hue - kHueCentres[k]);
      d = std::min(d, 360.0f - d);
      weights[k] = chroma * std::max(0.0f, 1.0f - d / 60.0f);
    }
    weights[6] = min;
    weights[7] = (1.0f - chroma) * (1.0f - min) * max;
    weights[8] = 1.0f - max;
    float delta[kSelectiveColorInks] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t range = 0; range < kSelectiveColorRanges; ++range) {
      if (weights[range] == 0.0f) continue;
      for (std::size_t ink = 0; ink < kSelectiveColorInks; ++ink) delta[ink] += weights[range] * adjust[range][ink];
    }
    float out[3] = {1.0f - moveInk<Absolute>(1.0f - r, delta[0]), 1.0f - moveInk<Absolute>(1.0f - g, delta[1]),
                    1.0f - moveInk<Absolute>(1.0f - b, delta[2])};
    if (delta[3] != 0.0f) {
      float ratio;
      if (max <= 0.000001f) {
        ratio = delta[3] > 0.0f ? 0.0f : 1.0f;
      } else {
        ratio = (1.0f - moveInk<Absolute>(1.0f - max, delta[3])) / max;
      }
      for (float& v : out) v = clampToUnit(v * ratio);
    }
    red = clampToUnit(out[0]);
    green = clampToUnit(out[1]);
    blue = clampToUnit(out[2]);
  }
};

using Floats = core::FloatLanes;
using Ints = core::IntLanes;

[[gnu::always_inline]] inline Floats clampToUnitLanes(Floats v) {
  const Floats zero{};
  const Floats one = zero + 1.0f;
  return v < zero ? zero : (v > one ? one : v);
}

template <bool Absolute>
[[gnu::always_inline]] inline Floats moveInkLanes(Floats ink, Floats delta) {
  const Floats zero{};
  const Floats one = zero + 1.0f;
  Floats applied = delta;
  if constexpr (!Absolute) applied = delta * (delta < zero ? ink : one - ink);
  return clampToUnitLanes(ink + applied);
}

// SelectiveColorEncoded on eight pixels, each lane with the pixel's own
// operations: every branch computed and the one the pixel takes kept, the
// minimum and maximum as the comparisons std::min and std::max make, and a
// range whose weight is 0 leaving the ink sums as they are. The remainder by
// 6 of the red branch's v = (g − b) / chroma + 6 is v − 6 from 6 on: g and b
// lie between min and max there, so |g − b| rounds to at most chroma and the
// quotient to at most 1 in size (or is NaN, from a NaN blue or an infinite
// chroma), which puts v in [5, 7] or makes it NaN, where v − 6 is exact and
// std::fmod gives the same float (bench/selective_hue_check.cpp tries them all).
template <bool Absolute>
[[gnu::always_inline]] inline void selectiveColorLanes(const SelectiveColorMatrix& adjust, Floats& red, Floats& green,
                                                       Floats& blue) {
  const Floats zero{};
  const Floats one = zero + 1.0f;
  const Floats r = red;
  const Floats g = green;
  const Floats b = blue;
  const Floats maxGreenBlue = g < b ? b : g;
  const Floats minGreenBlue = b < g ? b : g;
  const Floats max = r < maxGreenBlue ? maxGreenBlue : r;
  const Floats min = minGreenBlue < r ? minGreenBlue : r;
  const Floats chroma = max - min;
  const Floats v = (g - b) / chroma + 6.0f;
  const Floats hueRed = 60.0f * (v >= 6.0f ? v - 6.0f : v);
  const Floats hueGreen = 60.0f * ((b - r) / chroma + 2.0f);
  const Floats hueBlue = 60.0f * ((r - g) / chroma + 4.0f);
  const Floats hue = chroma > 0.000001f ? (max == r ? hueRed : (max == g ? hueGreen : hueBlue)) : zero;
  Floats weights[kSelectiveColorRanges];
  for (int k = 0; k < 6; ++k) {
    Floats d = core::floatsOfBits(core::bitsOfLanes(hue - kHueCentres[k]) & 0x7fffffff);
    const Floats other = 360.0f - d;
    d = other < d ? other : d;
    const Floats share = 1.0f - d / 60.0f;
    weights[k] = chroma * (zero < share ? share : zero);
  }
  weights[6] = min;
  weights[7] = (one - chroma) * (one - min) * max;
  weights[8] = one - max;
  Floats delta[kSelectiveColorInks] = {zero, zero, zero, zero};
  for (std::size_t range = 0; range < kSelectiveColorRanges; ++range) {
    const Floats w = weights[range];
    const Ints skipped = w == zero;
    for (std::size_t ink = 0; ink < kSelectiveColorInks; ++ink) {
      delta[ink] = skipped ? delta[ink] : delta[ink] + w * adjust[range][ink];
    }
  }
  Floats out[3] = {one - moveInkLanes<Absolute>(one - r, delta[0]), one - moveInkLanes<Absolute>(one - g, delta[1]),
                   one - moveInkLanes<Absolute>(one - b, delta[2])};
  const Floats black = delta[3];
  const Floats darkRatio = black > zero ? zero : one;
  const Floats ratio = max <= 0.000001f ? darkRatio : (one - moveInkLanes<Absolute>(one - max, black)) / max;
  const Ints blackMoved = black != zero;
  for (Floats& o : out) o = blackMoved ? clampToUnitLanes(o * ratio) : o;
  red = clampToUnitLanes(out[0]);
  green = clampToUnitLanes(out[1]);
  blue = clampToUnitLanes(out[2]);
}

// The encoded rule over a row of `columns` pixels of N channels (encoded
// colour samples, alpha untouched), eight at a time and the last few alone.
template <bool Absolute>
struct SelectiveColorRows {
  SelectiveColorEncoded<Absolute> pixel;

  template <class Channels>
  void operator()(Channels, float* row, int columns) const {
    constexpr int N = Channels::value;
    const auto count = static_cast<std::size_t>(columns);
    std::size_t x = 0;
#if defined(__AVX2__)
    if constexpr (N == 4) {
      for (; x + 8 <= count; x += 8) {
        core::RgbaEight p(row + x * 4);
        selectiveColorLanes<Absolute>(pixel.adjust, p.r, p.g, p.b);
        p.store(row + x * 4);
      }
    }
#endif
    for (; x + 8 <= count; x += 8) {
      float* p = row + x * N;
      Floats lanes[3] = {};
      for (std::size_t i = 0; i < 8; ++i) {
        for (int c = 0; c < std::min(N, 3); ++c) lanes[c][i] = p[i * N + c];
      }
      selectiveColorLanes<Absolute>(pixel.adjust, lanes[0], lanes[1], lanes[2]);
      for (std::size_t i = 0; i < 8; ++i) {
        for (int c = 0; c < std::min(N, 3); ++c) p[i * N + c] = lanes[c][i];
      }
    }
    mapEncodedPixels<N>(row, x, count, pixel);
  }
};

template <bool Absolute>
void adjustSelectiveColor(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor,
                          const SelectiveColorMatrix& adjust) {
  const SelectiveColorRows<Absolute> rows{{adjust}};
  adjustImage(ctx, descriptor, [&rows](core::ComputeContext& c, core::ImageBuffer const& src, core::ImageBuffer& out) {
    mapEncodedRows(c, src, out, rows);
  });
}

}  // namespace

void selectiveColorEncodedPixel(const SelectiveColorMatrix& adjust, bool absolute, float& r, float& g, float& b) {
  if (absolute) {
    SelectiveColorEncoded<true>{adjust}(r, g, b);
  } else {
    SelectiveColorEncoded<false>{adjust}(r, g, b);
  }
}

std::string selectiveColorParamKey(std::size_t range, std::size_t ink) {
  return std::string(kRanges[range].key) + kInks[ink].suffix;
}

std::vector<float> selectiveColorUniforms(const SelectiveColorMatrix& adjust, bool absolute) {
  std::vector<float> words(40, 0.0f);
  for (std::size_t r = 0; r < kSelectiveColorRanges; ++r) {
    for (std::size_t i = 0; i < kSelectiveColorInks; ++i) words[r * kSelectiveColorInks + i] = adjust[r][i];
  }
  words[36] = std::bit_cast<float>(std::uint32_t{absolute ? 1u : 0u});
  return words;
}

class SelectiveColorNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    bool neutral = true;
    const SelectiveColorMatrix adjust = readAdjustments(ctx, neutral);
    const bool absolute = paramIndex(ctx, "mode") == 1;
    if (neutral) return passInputThrough(ctx);
    if (absolute) {
      adjustSelectiveColor<true>(ctx, descriptor(), adjust);
    } else {
      adjustSelectiveColor<false>(ctx, descriptor(), adjust);
    }
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    bool neutral = true;
    const SelectiveColorMatrix adjust = readAdjustments(ctx, neutral);
    if (neutral) return forwardGpuInput(ctx, 0);
    return adjustGpu(ctx, descriptor(), false, selectiveColorUniforms(adjust, paramIndex(ctx, "mode") == 1));
  }
};

bool registerSelectiveColorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  std::vector<runtime::ParamSpec> params;
  for (std::size_t r = 0; r < kSelectiveColorRanges; ++r) {
    for (std::size_t i = 0; i < kSelectiveColorInks; ++i) {
      const std::string key = selectiveColorParamKey(r, i);
      const std::string label = std::string(kRanges[r].label) + ": " + kInks[i].label;
      params.push_back(adjustSlider(key.c_str(), label.c_str(), 0.0, -1.0, 1.0));
    }
  }
  params.push_back({.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
                    .enumLabels = {"Relativ", "Absolut"}});
  return registerAdjustNode<SelectiveColorNode>(
      registry, types, "velto.adjust.selectivecolor", "Selektive Farbkorrektur",
      "Passt Cyan/Magenta/Gelb/Schwarz unabhängig für neun Farbbereiche an (Rot/Gelb/Grün/Cyan/Blau/Magenta/Weiß/"
      "Neutral/Schwarz), wie Photoshops „Selektive Farbkorrektur“. Relativ skaliert mit dem bereits vorhandenen "
      "Anteil der jeweiligen Farbe, Absolut addiert direkt.",
      std::move(params));
}

}  // namespace velto::nodes::detail
