// velto.filter.colorkey: a greyscale selection mask, 1 where a pixel is hit:
// by its distance to a target colour in a normalised perceptual space, or by
// a window on that space's lightness; a smoothstep edge beyond the tolerance
// or the window.
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/color.h"
#include "core/color/color_space.h"
#include "core/lab_planes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/color_space_param.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The colour-space options: built-in D65 Lab (its table row says D50, but
// stored patches rely on this option's values), OKLab, JzAzBz, CAM16-UCS.
constexpr std::uint32_t kKeySpaces[4] = {4, 6, 8, 10};

// A space's coordinates mapped to nominal [0, 1] ranges by its table row.
struct KeyScale {
  float lightness;
  float offset[2];
  float span[2];

  explicit KeyScale(std::uint32_t space) {
    const ColorSpaceInfo& row = colorSpaceInfo(space);
    lightness = row.rangeMax[0];
    for (int k = 0; k < 2; ++k) {
      offset[k] = row.rangeMin[static_cast<std::size_t>(k + 1)];
      span[k] = row.rangeMax[static_cast<std::size_t>(k + 1)] - offset[k];
    }
  }
};

// Key coordinates of a linear colour in the built-in normalised Lab.
struct BuiltinKey {
  void operator()(float r, float g, float b, float key[3]) const { linearRgbToNormalizedLab(r, g, b, key); }
};

// The lightness window reads only K0 of the built-in Lab: one cube root
// instead of three.
struct BuiltinLightnessKey {
  void operator()(float r, float g, float b, float key[3]) const { key[0] = linearRgbToNormalizedLightness(r, g, b); }
};

// Key coordinates of a linear colour through a converter, normalised.
struct ConvertedKey {
  const ColorSpaceConverter* converter;
  KeyScale scale;

  void operator()(float r, float g, float b, float key[3]) const {
    const float rgb[3] = {r, g, b};
    float c[3] = {0.0f, 0.0f, 0.0f};
    converter->fromLinearRgb(rgb, c);
    key[0] = c[0] / scale.lightness;
    key[1] = (c[1] - scale.offset[0]) / scale.span[0];
    key[2] = (c[2] - scale.offset[1]) / scale.span[1];
  }
};

struct KeySettings {
  bool lightnessMode;
  float target[3];
  float tolerance;
  float feather;
  float windowLow;
  float windowHigh;
  bool windowInverted;
};

// The mask value of one pixel's key coordinates (the lightness window reads
// only K0).
template <bool Lightness>
inline float maskValue(const KeySettings& k, const float key[3]) {
  float d;
  if constexpr (Lightness) {
    d = std::max(key[0] - k.windowHigh, k.windowLow - key[0]);
    if (k.windowInverted) d = -d;
    d = std::max(d, 0.0f);
  } else {
    const float d0 = key[0] - k.target[0];
    const float d1 = key[1] - k.target[1];
    const float d2 = key[2] - k.target[2];
    d = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2) - k.tolerance;
  }
  if (k.feather > 0.0f) {
    float t = d / k.feather;
    t = clampToUnit(t);
    return 1.0f - t * t * (3.0f - 2.0f * t);
  }
  return d <= 0.0f ? 1.0f : 0.0f;
}

// The mask of every pixel of `src` into `out`, alpha copied.
template <bool Lightness, class KeyOf>
void fillMask(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, const KeySettings& k,
              const KeyOf& keyOf) {
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const float* in = src.tiles[tile.index]->data;
        for (int y = 0; y < tile.rows; ++y) {
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
            // A channel the image lacks repeats channel 0: one channel reads as grey.
            const float r = from[x * N];
            const float g = N >= 2 ? from[x * N + 1] : r;
            const float b = N >= 3 ? from[x * N + 2] : r;
            float key[3];
            keyOf(r, g, b, key);
            const float v = maskValue<Lightness>(k, key);
            for (int c = 0; c < std::min(N, 3); ++c) to[x * N + c] = v;
            if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
          }
        }
      });
    }
  });
}

class ColorKeyNode final : public runtime::INode {
 public:
  using INode::INode;

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = paramIndex(ctx, "mode");
    const long long option = paramIndex(ctx, "colorSpace");
    const core::Color target = std::get<core::Color>(ctx.param("targetColor"));
    const float tolerance = paramFloat(ctx, "tolerance");
    const float feather = paramFloat(ctx, "feather");
    const double rangeLow = paramDouble(ctx, "rangeLow");
    const double rangeHigh = paramDouble(ctx, "rangeHigh");

    KeySettings k{};
    k.lightnessMode = mode == 1;
    k.tolerance = tolerance;
    k.feather = feather;
    k.windowInverted = rangeLow > rangeHigh;
    k.windowLow = static_cast<float>(std::min(rangeLow, rangeHigh));
    k.windowHigh = static_cast<float>(std::max(rangeLow, rangeHigh));

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (option >= 1) {
      // Options past the list read CIE Lab (D50) through the converter.
      const std::uint32_t space = option < 4 ? kKeySpaces[option] : 4;
      const ColorSpaceConverter converter(space, ColorSpaceSettings{});
      const ConvertedKey keyOf{&converter, KeyScale(space)};
      keyOf(target.r, target.g, target.b, k.target);
      if (k.lightnessMode) {
        fillMask<true>(ctx, *src, *out, k, keyOf);
      } else {
        fillMask<false>(ctx, *src, *out, k, keyOf);
      }
    } else {
      BuiltinKey{}(target.r, target.g, target.b, k.target);
      if (k.lightnessMode) {
        fillMask<true>(ctx, *src, *out, k, BuiltinLightnessKey{});
      } else {
        fillMask<false>(ctx, *src, *out, k, BuiltinKey{});
      }
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerColorKeyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.colorkey";
  d.displayName = "Farb-/Luma-Maske";
  d.category = "Filter";
  d.description =
      "Erzeugt eine Graustufen-Maske (1 = getroffen) per Farbdistanz zu einer Zielfarbe im normalisierten LAB-Raum "
      "(Parameter Farbraum: auch OKLab, JzAzBz, CAM16-UCS), oder per Luminanz-Fenster. Weiche Kante über "
      "Smoothstep jenseits der Toleranz bzw. des Fensters.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}};
  d.params = {{.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
               .enumLabels = {"Farbe", "Luminanz"}},
              {.key = "targetColor", .label = "Zielfarbe", .kind = runtime::ParamKind::Color,
               .defaultValue = core::Color{0.0f, 1.0f, 0.0f, 1.0f}, .uiHint = "colorwheel"},
              adjustSlider("tolerance", "Toleranz", 0.15, 0.0, 1.0),
              adjustSlider("feather", "Weiche Kante", 0.1, 0.0, 1.0),
              adjustSlider("rangeLow", "Bereich unten", 0.4, 0.0, 1.0, "range"),
              adjustSlider("rangeHigh", "Bereich oben", 0.6, 0.0, 1.0, "wrap"),
              makeColorSpaceParam("colorSpace", "Farbraum", kKeySpaces, 4, 4)};
  return registry.registerNode(d, runtime::makeNodeFactory<ColorKeyNode>(d));
}

}  // namespace velto::nodes::detail
