// velto.color.primarymixer: hue shift and saturation factor per primary (red,
// yellow, green, cyan, blue, magenta), blended smoothly between neighbouring
// primaries; in HSV ("Normal") or OKLCh ("Perzeptiv"). The neutral axis is
// never tinted.
#include <string>
#include <variant>

#include "nodes/film/film_print.h"
#include "runtime/gpu_dispatch.h"

namespace velto::nodes::detail {

namespace {

struct PrimaryMixerSettings {
  float hue[6] = {};
  float saturation[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

  bool neutral() const {
    for (int i = 0; i < 6; ++i) {
      if (hue[i] != 0.0f || saturation[i] != 1.0f) return false;
    }
    return true;
  }
};

PrimaryMixerSettings readSettings(const runtime::EvalContext& ctx) {
  PrimaryMixerSettings s;
  for (int i = 0; i < 6; ++i) {
    s.hue[i] = static_cast<float>(std::get<double>(ctx.param(std::string("hue") + kPrimarySuffixes[i])));
    s.saturation[i] = static_cast<float>(std::get<double>(ctx.param(std::string("sat") + kPrimarySuffixes[i])));
  }
  return s;
}

PrimaryMixerConstants prepare(const runtime::EvalContext& ctx, const PrimaryMixerSettings& s) {
  const std::uint32_t space = std::get<long long>(ctx.param("mode")) == 1 ? 7u : 1u;
  PrimaryMixerConstants c{.converter = filmPrintConverter(space)};
  const ColorSpaceInfo& info = colorSpaceInfo(space);
  c.hueAxis = info.hueChannel;
  c.chromaAxis = info.chromaChannel;
  const PrimaryHueTable hues = buildPrimaryHueTable(c.converter);
  c.hue = makeHueKeyedTable(hues, s.hue);
  c.saturation = makeHueKeyedTable(hues, s.saturation);
  return c;
}

class PrimaryMixerNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const PrimaryMixerSettings s = readSettings(ctx);
    if (s.neutral()) return passInputThrough(ctx);
    const PrimaryMixerConstants c = prepare(ctx, s);
    const int hueAxis = c.hueAxis;
    const int chromaAxis = c.chromaAxis;
    runRgbOp(ctx, descriptor(), [&](const float* in, float* out) {
      float p[3] = {0.0f, 0.0f, 0.0f};
      c.converter.fromLinearRgb(in, p);
      if (!(p[chromaAxis] > 0.0001f)) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        return;
      }
      const float h = p[hueAxis];
      p[hueAxis] = h + sampleHueTable(c.hue, h);
      p[chromaAxis] *= sampleHueTable(c.saturation, h);
      c.converter.toLinearRgb(p, out);
    });
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (!filmPrintGpuReady(ctx)) return false;
    const PrimaryMixerSettings s = readSettings(ctx);
    if (s.neutral()) return forwardGpuInput(ctx, 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.primarymixer", primaryMixerGpuWords(prepare(ctx, s)));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerPrimaryMixerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.color.primarymixer", "Primärmischer", "Color",
      "Farbton (±50°) und Sättigung (0 bis 3×) je Grundfarbe Rot, Gelb, Grün, Cyan, Blau und Magenta. „Normal“ "
      "rechnet in HSV, „Perzeptiv“ in OKLCh. Die Neutralachse bleibt unberührt.");
  d.params = {filmPrintEnum("mode", "Modus", {"Normal (HSV)", "Perzeptiv (OKLCh)"})};
  for (int i = 0; i < 6; ++i) {
    const std::string suffix = kPrimarySuffixes[i];
    const std::string name = kPrimaryNames[i];
    d.params.push_back(filmPrintSlider(("hue" + suffix).c_str(), "Farbton " + name, "°", name, 0.0, -50.0, 50.0));
    d.params.push_back(filmPrintSlider(("sat" + suffix).c_str(), "Sättigung " + name, nullptr, name, 1.0, 0.0, 3.0));
  }
  return registry.registerNode(d, runtime::makeNodeFactory<PrimaryMixerNode>(d));
}

}  // namespace velto::nodes::detail
