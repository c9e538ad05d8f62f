// velto.adjust.selectivecolor: cyan, magenta, yellow and black added or taken
// away per colour range (six hues, whites, neutrals, blacks). A pixel belongs
// to the ranges by weights from its hue, chroma and brightness in the sRGB
// encoding; "Relativ" scales an adjustment by the ink present (or missing),
// "Absolut" adds it as it is.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/adjust/adjust_node.h"
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/adjust/adjust_parts.h"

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

template <bool Absolute>
struct SelectiveColorPixel {
  SelectiveColorMatrix adjust;

  void operator()(float& red, float& green, float& blue) const {
    const float r = encodeSrgbMirrored(red);
    const float g = encodeSrgbMirrored(green);
    const float b = encodeSrgbMirrored(blue);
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
    red = decodeSrgbMirrored(clampToUnit(out[0]));
    green = decodeSrgbMirrored(clampToUnit(out[1]));
    blue = decodeSrgbMirrored(clampToUnit(out[2]));
  }
};

}  // namespace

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
      adjustTriples(ctx, descriptor(), SelectiveColorPixel<true>{adjust});
    } else {
      adjustTriples(ctx, descriptor(), SelectiveColorPixel<false>{adjust});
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
