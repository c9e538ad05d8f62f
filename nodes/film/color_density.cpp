// velto.adjust.colordensity: the dense look of a film print. Per hue (six
// primaries and a skin band) the OKLCh lightness drops while chroma and hue
// stay; a subtractive saturation spreads the channels multiplicatively about
// their geometric mean.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "nodes/film/film_print.h"
#include "runtime/gpu_dispatch.h"

namespace velto::nodes::detail {

namespace {

struct ColorDensitySettings {
  float density[6] = {};
  float skin = 0.0f;
  float subtractive = 0.0f;

  bool densityActive() const {
    for (float d : density) {
      if (d != 0.0f) return true;
    }
    return skin != 0.0f;
  }
  bool neutral() const { return !densityActive() && subtractive == 0.0f; }
};

ColorDensitySettings readSettings(const runtime::EvalContext& ctx) {
  ColorDensitySettings s;
  for (int i = 0; i < 6; ++i) {
    s.density[i] = static_cast<float>(std::get<double>(ctx.param(std::string("density") + kPrimarySuffixes[i])));
  }
  s.skin = static_cast<float>(std::get<double>(ctx.param("densitySkin")));
  s.subtractive = static_cast<float>(std::get<double>(ctx.param("subtractiveSaturation")));
  return s;
}

ColorDensityConstants prepare(const ColorDensitySettings& s) {
  ColorDensityConstants c{.converter = filmPrintConverter(7)};
  c.densityActive = s.densityActive();
  c.skin = s.skin;
  c.subtractive = s.subtractive;
  c.density = makeHueKeyedTable(buildPrimaryHueTable(c.converter), s.density);
  return c;
}

// The skin band: a Gaussian of 16 degrees about OKLCh hue 55.
inline float skinWeight(float h) {
  const float d = h - 55.0f;
  const float e = d - 360.0f * std::round(d / 360.0f);
  return std::exp(-0.5f * e * e / 256.0f);
}

// The density of one tile row of pixels of N samples, in place: every pixel
// converted to OKLCh, and those above the chroma threshold darkened and
// converted back, the others keeping their values. The conversions run a row
// at a time (the row forms give the pixel conversions' bits).
// gcc 12 warns that `moved` may be read uninitialised: the row forms read the
// `columns` and `count` colours written just before, no more.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int N>
void darkenRow(const ColorDensityConstants& c, float* row, std::size_t columns) {
  float lch[core::kTileSize * 3];
  float moved[core::kTileSize * 3];  // the darkened pixels' colours, side by side
  std::uint16_t place[core::kTileSize];
  for (std::size_t x = 0; x < columns; ++x) {
    for (int i = 0; i < 3; ++i) moved[x * 3 + i] = row[x * N + i];
  }
  c.converter.fromLinearRgbRow(moved, lch, columns);
  std::size_t count = 0;
  for (std::size_t x = 0; x < columns; ++x) {
    const float* p = lch + x * 3;
    if (!(p[1] > 0.0001f)) continue;
    float d = sampleHueTable(c.density, p[2]);
    if (c.skin != 0.0f) d += c.skin * skinWeight(p[2]);
    const float w = std::min(p[1] / 0.12f, 1.0f);
    moved[count * 3] = p[0] * std::exp2(-d * w);
    moved[count * 3 + 1] = p[1];
    moved[count * 3 + 2] = p[2];
    place[count++] = static_cast<std::uint16_t>(x);
  }
  c.converter.toLinearRgbRow(moved, moved, count);
  for (std::size_t k = 0; k < count; ++k) {
    for (int i = 0; i < 3; ++i) row[place[k] * N + i] = moved[k * 3 + i];
  }
}
#pragma GCC diagnostic pop

// The subtractive saturation of one pixel's colour, in place: the channels
// spread multiplicatively about their geometric mean.
inline void spreadSubtractively(float subtractive, float* p) {
  float r = p[0], g = p[1], b = p[2];
  const float mx = std::max(r, std::max(g, b));
  if (!(mx > 0.000001f)) return;
  const float floor = 0.02f * mx;
  const float rp = std::max(r, floor), gp = std::max(g, floor), bp = std::max(b, floor);
  const float m = std::cbrt(rp * gp * bp);
  p[0] = r * std::pow(rp / m, subtractive);
  p[1] = g * std::pow(gp / m, subtractive);
  p[2] = b * std::pow(bp / m, subtractive);
}

class ColorDensityNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const ColorDensitySettings s = readSettings(ctx);
    if (s.neutral()) return passInputThrough(ctx);
    const ColorDensityConstants c = prepare(s);
    runRgbRows(ctx, descriptor(), [&](auto channels, const float* from, float* to, std::size_t columns) {
      constexpr int N = decltype(channels)::value;
      for (std::size_t x = 0; x < columns; ++x) {
        for (int i = 0; i < 3; ++i) to[x * N + i] = from[x * N + i];
      }
      if (c.densityActive) darkenRow<N>(c, to, columns);
      if (c.subtractive != 0.0f) {
        for (std::size_t x = 0; x < columns; ++x) spreadSubtractively(c.subtractive, to + x * N);
      }
    });
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (!filmPrintGpuReady(ctx)) return false;
    const ColorDensitySettings s = readSettings(ctx);
    if (s.neutral()) return forwardGpuInput(ctx, 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.colordensity", colorDensityGpuWords(prepare(s)));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerColorDensityNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.adjust.colordensity", "Farbdichte", "Adjust",
      "Dichte je Farbton (Rot, Gelb, Grün, Cyan, Blau, Magenta, Haut) bei erhaltenem Chroma in OKLCh: Farben wirken "
      "satt und schwer, ohne Neon. Dazu eine subtraktive Sättigung. Neutralstellung ändert nichts.");
  for (int i = 0; i < 6; ++i) {
    d.params.push_back(filmPrintSlider((std::string("density") + kPrimarySuffixes[i]).c_str(),
                                       std::string("Dichte ") + kPrimaryNames[i], nullptr, {}, 0.0, -1.0, 1.0));
  }
  d.params.push_back(filmPrintSlider("densitySkin", "Dichte Haut", nullptr, {}, 0.0, -1.0, 1.0));
  d.params.push_back(filmPrintSlider("subtractiveSaturation", "Subtraktive Sättigung", nullptr, {}, 0.0, -1.0, 1.0));
  return registry.registerNode(d, runtime::makeNodeFactory<ColorDensityNode>(d));
}

}  // namespace velto::nodes::detail
