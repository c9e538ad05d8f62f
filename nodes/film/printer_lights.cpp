// velto.color.printerlights: a film laboratory's printer lights in log
// exposure: exposure and contrast about 18 % grey, printer points per channel
// in the light or the filter convention, and a split grade for shadows and
// highlights with a soft crossover.
#include <cmath>
#include <variant>
#include <vector>

#include "nodes/film/film_print.h"
#include "runtime/gpu_dispatch.h"

namespace velto::nodes::detail {

namespace {

// Scales each colour channel by exposure, printer points and an optional brightness-dependent
// split gain, after an optional contrast curve. Both evaluation paths read the parameters into
// settings, hand the input on when these are neutral, and otherwise call prepare to turn them into
// linear float factors. The CPU path then picks one of four printPixels variants, while the GPU
// path packs the same constants for its kernel. A change to the units or clamping in prepare
// therefore reaches both paths.
struct PrinterLightsSettings {
  double exposure = 0.0;
  double contrast = 1.0;
  long long pointsBasis = 0;
  double points[3] = {0.0, 0.0, 0.0};
  double splitShadows = 0.0;
  double splitHighlights = 0.0;
  double crossover = 0.18;
  long long splitChannel = 0;

  bool splitActive() const { return splitShadows != 0.0 || splitHighlights != 0.0; }
  // The basis, crossover and split channel are left out because they have no effect while points
  // and split strengths are 0. The comparisons are exact, so the smallest non-zero setting still
  // runs the node.
  bool neutral() const {
    return exposure == 0.0 && contrast == 1.0 && points[0] == 0.0 && points[1] == 0.0 && points[2] == 0.0 &&
           !splitActive();
  }
};

PrinterLightsSettings readSettings(const runtime::EvalContext& ctx) {
  PrinterLightsSettings s;
  s.exposure = std::get<double>(ctx.param("exposure"));
  s.contrast = std::get<double>(ctx.param("contrast"));
  s.pointsBasis = std::get<long long>(ctx.param("pointsBasis"));
  s.points[0] = std::get<double>(ctx.param("pointsR"));
  s.points[1] = std::get<double>(ctx.param("pointsG"));
  s.points[2] = std::get<double>(ctx.param("pointsB"));
  s.splitShadows = std::get<double>(ctx.param("splitShadows"));
  s.splitHighlights = std::get<double>(ctx.param("splitHighlights"));
  s.crossover = std::get<double>(ctx.param("crossover"));
  s.splitChannel = std::get<long long>(ctx.param("splitChannel"));
  return s;
}

PrinterLightsConstants prepare(const PrinterLightsSettings& s) {
  PrinterLightsConstants c;
  // One printer point is 0.025 of a decade; in the filter convention a point
  // adds density, so it takes light away.
  const double step = s.pointsBasis == 1 ? -0.025 : 0.025;
  // Points add up in log exposure, so they become a power of ten: 12 points give 10^0.3, about
  // 2.0, in the light convention and about 0.5 in the filter one.
  for (int i = 0; i < 3; ++i) c.gain[i] = static_cast<float>(std::pow(10.0, step * s.points[i]));
  c.expGain = static_cast<float>(std::exp2(s.exposure));
  c.contrast = static_cast<float>(s.contrast);
  c.splitActive = s.splitActive();
  // printPixels divides by the crossover and takes a logarithm, so a zero or negative value must
  // not get through.
  c.crossover = static_cast<float>(std::max(s.crossover, 0.0001));
  c.splitShadows = static_cast<float>(s.splitShadows);
  c.splitHighlights = static_cast<float>(s.splitHighlights);
  // Clamping first keeps the narrowing to 32 bits lossless. Indices outside 0 to 3 become −1 or 4,
  // which match no channel in printPixels.
  c.splitChannel = static_cast<std::int32_t>(std::clamp(s.splitChannel, -1LL, 4LL));
  return c;
}

// The gamma about 18 % grey; zero and negative values keep their value.
inline float printContrast(float v, float contrast) {
  // At contrast 2 an input of 0.36 becomes 0.18 × 2² = 0.72, while 0.18 stays put. The test also
  // keeps negative bases away from pow, which returns NaN for them with a fractional exponent.
  return v > 0.0f ? 0.18f * std::pow(v / 0.18f, contrast) : v;
}

template <bool Split, bool Contrast>
void printPixels(runtime::EvalContext& ctx, const runtime::NodeDescriptor& d, const PrinterLightsConstants& c) {
  const float crossover = c.crossover;
  float channelMask[3] = {1.0f, 1.0f, 1.0f};  // 1 where the split exposure applies
  if (c.splitChannel != 0) {
    for (int i = 0; i < 3; ++i) channelMask[i] = c.splitChannel == i + 1 ? 1.0f : 0.0f;
  }
  const float gain[3] = {c.expGain * c.gain[0], c.gain[1] * c.expGain, c.gain[2] * c.expGain};
  runRgbRows(ctx, d, [&](auto channels, const float* __restrict from, float* __restrict to, std::size_t columns) {
    constexpr int N = decltype(channels)::value;
    for (std::size_t x = 0; x < columns; ++x) {
      const float* in = from + x * N;
      float m[3] = {1.0f, 1.0f, 1.0f};
      if constexpr (Split) {
        // Weighs the untouched input, before contrast and gains, so exposure and printer points do
        // not shift which pixels count as shadows.
        float l = 0.2126f * in[0] + 0.7152f * in[1] + 0.0722f * in[2];
        l = std::max(l, 0.000001f);
        // Maps three stops either side of the crossover to 0..1: with a crossover of 0.18,
        // luminance 0.0225 gives 0, 0.18 gives 0.5 and 1.44 gives 1.
        float z = (std::log2(l / crossover) + 3.0f) / 6.0f;
        z = z < 0.0f ? 0.0f : (z > 1.0f ? 1.0f : z);
        const float s = z * z * (3.0f - 2.0f * z);
        const float splitGain = std::exp2(c.splitHighlights * s + (1.0f - s) * c.splitShadows);
        for (int i = 0; i < 3; ++i) m[i] = channelMask[i] != 0.0f ? splitGain : 1.0f;
      }
#pragma GCC unroll 4
      for (int i = 0; i < 3; ++i) {
        float v = in[i];
        if constexpr (Contrast) v = printContrast(v, c.contrast);
        // Gains come after contrast, so the pivot refers to the input value: with one stop of
        // exposure alone, 0.18 prints as 0.36 at every contrast.
        to[x * N + i] = gain[i] * m[i] * v;
      }
    }
  });
}

class PrinterLightsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const PrinterLightsSettings s = readSettings(ctx);
    if (s.neutral()) return passInputThrough(ctx);
    const PrinterLightsConstants c = prepare(s);
    const bool contrast = c.contrast != 1.0f;
    if (c.splitActive) {
      contrast ? printPixels<true, true>(ctx, descriptor(), c) : printPixels<true, false>(ctx, descriptor(), c);
    } else {
      contrast ? printPixels<false, true>(ctx, descriptor(), c) : printPixels<false, false>(ctx, descriptor(), c);
    }
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (!filmPrintGpuReady(ctx)) return false;
    const PrinterLightsSettings s = readSettings(ctx);
    if (s.neutral()) return forwardGpuInput(ctx, 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.printerlights", printerLightsGpuWords(prepare(s)));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerPrinterLightsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.color.printerlights", "Printer Lights", "Color",
      "Kopierlicht des Labors: Belichtung und Kontrast in Log-Belichtung um 18 % Grau, Printer Points je Kanal "
      "(RGB oder CMY) und Split Grade für Tiefen und Lichter mit Crossover. Neutralstellung ändert nichts.");
  // Label order is part of the logic: prepare takes basis index 1 as the filter convention, and
  // printPixels reads split index 0 as all channels and 1 to 3 as red, green and blue.
  d.params = {
      filmPrintSlider("exposure", "Belichtung", "EV", {}, 0.0, -4.0, 4.0),
      filmPrintSlider("contrast", "Kontrast", nullptr, {}, 1.0, 0.2, 3.0),
      filmPrintEnum("pointsBasis", "Punkte-Basis", {"Rot Grün Blau (Licht)", "Cyan Magenta Gelb (Filter)"}),
      filmPrintSlider("pointsR", "Punkte Rot / Cyan", nullptr, {}, 0.0, -50.0, 50.0),
      filmPrintSlider("pointsG", "Punkte Grün / Magenta", nullptr, {}, 0.0, -50.0, 50.0),
      filmPrintSlider("pointsB", "Punkte Blau / Gelb", nullptr, {}, 0.0, -50.0, 50.0),
      filmPrintSlider("splitShadows", "Split Tiefen", "EV", {}, 0.0, -2.0, 2.0),
      filmPrintSlider("splitHighlights", "Split Lichter", "EV", {}, 0.0, -2.0, 2.0),
      filmPrintSlider("crossover", "Crossover", nullptr, {}, 0.18, 0.01, 2.0),
      filmPrintEnum("splitChannel", "Split-Kanal", {"Alle", "Rot", "Grün", "Blau"}),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<PrinterLightsNode>(d));
}

}  // namespace velto::nodes::detail
