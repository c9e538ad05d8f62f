// velto.adjust.splittone: shadows and highlights tinted towards two hues
// without changing the tonal structure (cool shadows, warm highlights).
#include <optional>
#include <utility>
#include <variant>

#include "core/split_toning.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/film/film_print.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Tints each pixel through applySplitTone, with parameters that readSplitTone builds once per
// evaluation from two hue and saturation pairs and a balance. The CPU and GPU paths share that
// reader and the neutral test, so both hand the input on under the same conditions. Otherwise the
// CPU path runs the tint over colour triples, and the GPU path sends the packed parameters to its
// kernel.
SplitToneParams readSplitTone(const runtime::EvalContext& ctx) {
  return makeSplitToneParams(std::get<double>(ctx.param("shadowHue")), std::get<double>(ctx.param("shadowSaturation")),
                             std::get<double>(ctx.param("highlightHue")),
                             std::get<double>(ctx.param("highlightSaturation")), std::get<double>(ctx.param("balance")));
}

// Only the two saturations decide, whatever the hues and balance. The negated comparisons make a
// NaN or negative saturation count as off.
bool isNeutral(const SplitToneParams& p) { return !(p.shadowSaturation > 0.0f) && !(p.highlightSaturation > 0.0f); }

class SplitToneNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const SplitToneParams p = readSplitTone(ctx);
    if (isNeutral(p)) return passInputThrough(ctx);
    // A channel the image lacks is read as 0 and not written.
    adjustTriples(ctx, descriptor(), [&p](float& r, float& g, float& b) { applySplitTone(p, r, g, b, r, g, b); });
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    // Without a backend no parameter is read and no output is set.
    if (ctx.gpuBackend() == nullptr) return false;
    const SplitToneParams p = readSplitTone(ctx);
    if (isNeutral(p)) return forwardGpuInput(ctx, 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.splittone", splitToneGpuWords(p));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerSplitToneNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.adjust.splittone", "Split Toning", "Adjust",
      "Tönt Tiefen und Lichter unabhängig voneinander ein, ohne die Helligkeit zu verändern. Der klassische "
      "Analog-/Kino-Look (z. B. kühle Tiefen, warme Lichter). Balance verschiebt, wo der Übergang zwischen beiden "
      "Bereichen liegt.");
  d.version = {0, 2, 0};
  // The keys must match the strings in readSplitTone. Both saturations default to 0.3, so a fresh
  // node is not neutral; both must be set to 0 before the input is handed on.
  d.params = {
      adjustSlider("shadowHue", "Farbton Tiefen", 210.0, 0.0, 360.0, "huering"),
      adjustSlider("shadowSaturation", "Sättigung Tiefen", 0.3, 0.0, 1.0, "slider"),
      adjustSlider("highlightHue", "Farbton Lichter", 45.0, 0.0, 360.0, "huering"),
      adjustSlider("highlightSaturation", "Sättigung Lichter", 0.3, 0.0, 1.0, "slider"),
      adjustSlider("balance", "Balance", 0.0, -1.0, 1.0, "slider"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SplitToneNode>(d));
}

}  // namespace velto::nodes::detail
