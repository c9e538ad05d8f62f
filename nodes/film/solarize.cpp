// velto.filter.solarize: the darkroom Sabatier effect. Each colour channel is
// inverted above a threshold of its sRGB-encoded value, with a smooth band
// instead of a hard switch; per channel, so colour fringes appear near it.
#include <optional>
#include <utility>
#include <variant>

#include "nodes/film/colour_looks.h"
#include "nodes/film/film_print.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

class SolarizeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const float threshold = static_cast<float>(std::get<double>(ctx.param("threshold")));
    const float smoothing = static_cast<float>(std::get<double>(ctx.param("smoothing")));
    const float lo = threshold - smoothing;
    const float hi = threshold + smoothing;
    const bool hard = hi <= lo;  // smoothing 0 or below: a hard switch at the threshold
    const float width = hi - lo;
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    // Every colour channel of a one- to three-channel image is solarised.
    mapEncodedRows(ctx, *src, *out, [=](auto channels, float* row, std::size_t pixels) {
      constexpr int N = decltype(channels)::value;
      constexpr int M = N < 3 ? N : 3;
      for (std::size_t x = 0; x < pixels; ++x) {
        for (int c = 0; c < M; ++c) {
          const float e = row[x * N + c];
          float w;
          if (hard) {
            w = e >= threshold ? 1.0f : 0.0f;
          } else {
            const float t = clampToUnit((e - lo) / width);
            w = t * t * (3.0f - 2.0f * t);
          }
          row[x * N + c] = e + w * (1.0f - 2.0f * e);
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerSolarizeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.filter.solarize", "Solarisation", "Filter",
      "Kehrt jeden Farbkanal oberhalb des Schwellenwerts um (sRGB-Sicht), mit einem weichen statt hartem Übergang. "
      "Der klassische Sabatier-/Solarisations-Effekt aus der Dunkelkammer. Da je Kanal (nicht über die Luminanz) "
      "invertiert wird, entstehen die typischen Farbsäume nahe dem Schwellenwert.");
  d.params = {
      adjustSlider("threshold", "Schwellenwert", 0.5, 0.0, 1.0),
      adjustSlider("smoothing", "Glättung", 0.05, 0.0, 0.5),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SolarizeNode>(d));
}

}  // namespace velto::nodes::detail
