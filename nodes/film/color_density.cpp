// velto.adjust.colordensity: the dense look of a film print. Per hue (six
// primaries and a skin band) the OKLCh lightness drops while chroma and hue
// stay; a subtractive saturation spreads the channels multiplicatively about
// their geometric mean.
#include <cmath>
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

class ColorDensityNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const ColorDensitySettings s = readSettings(ctx);
    if (s.neutral()) return passInputThrough(ctx);
    const ColorDensityConstants c = prepare(s);
    runRgbOp(ctx, descriptor(), [&](const float* in, float* out) {
      float r = in[0], g = in[1], b = in[2];
      if (c.densityActive) {
        float lch[3] = {0.0f, 0.0f, 0.0f};
        c.converter.fromLinearRgb(in, lch);
        if (lch[1] > 0.0001f) {
          float d = sampleHueTable(c.density, lch[2]);
          if (c.skin != 0.0f) d += c.skin * skinWeight(lch[2]);
          const float w = std::min(lch[1] / 0.12f, 1.0f);
          lch[0] *= std::exp2(-d * w);
          float rgb[3];
          c.converter.toLinearRgb(lch, rgb);
          r = rgb[0];
          g = rgb[1];
          b = rgb[2];
        }
      }
      const float mx = std::max(r, std::max(g, b));
      if (c.subtractive != 0.0f && mx > 0.000001f) {
        const float floor = 0.02f * mx;
        const float rp = std::max(r, floor), gp = std::max(g, floor), bp = std::max(b, floor);
        const float m = std::cbrt(rp * gp * bp);
        r *= std::pow(rp / m, c.subtractive);
        g *= std::pow(gp / m, c.subtractive);
        b *= std::pow(bp / m, c.subtractive);
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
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
