// velto.analyze.dominantcolors: the image's dominant colours and their shares,
// heaviest first.
#include <algorithm>
#include <cstddef>
#include <variant>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/dominant_color_clusters.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

// Outputs 0 to 4 carry colours and 5 to 9 the shares, so colour i pairs with share kSlots + i. The
// two name lists and the maximum of "count" in the registration must change together with this
// number.
constexpr int kSlots = 5;

// std::get throws if the parameter does not hold a double, so use this only for keys declared with
// analyzeFloat.
float floatParam(runtime::EvalContext& ctx, const char* key) {
  return static_cast<float>(std::get<double>(ctx.param(key)));
}

class DominantColorsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const long long count = std::get<long long>(ctx.param("count"));
    // The clamp comes before the narrowing to int, which could otherwise turn a huge count into an
    // unrelated small one. A count of 0 is raised to 1 by the clustering, and beyond 4096, the
    // number of histogram cells, no further split is possible.
    const DominantColorClusters result = computeDominantColorClusters(
        ctx, *image, static_cast<int>(std::clamp<long long>(count, 0, 4096)), floatParam(ctx, "tolerance"),
        floatParam(ctx, "saturationWeight"), floatParam(ctx, "blackCutoff"), floatParam(ctx, "whiteCutoff"),
        floatParam(ctx, "saturationCutoff"), floatParam(ctx, "minHueDistance"));
    // All ten outputs are written on each run: with two clusters, slots 2 to 4 give opaque black
    // with share 0. A merge can leave fewer clusters than "count" asks for.
    for (int i = 0; i < kSlots; ++i) {
      core::Color colour{0.0f, 0.0f, 0.0f, 1.0f};
      double share = 0.0;
      if (static_cast<std::size_t>(i) < result.clusters.size()) {
        const ColorCluster& c = result.clusters[static_cast<std::size_t>(i)];
        colour = c.color;
        // The share is relative to the counted pixels' weight, not to the image area. At
        // saturationWeight 0 each counted pixel weighs 1, so 250 of 1000 counted pixels give 0.25,
        // however many others the cut-offs skipped.
        share = result.totalWeight > 0.0 ? c.weight / result.totalWeight : 0.0;
      }
      setTypedOutput(ctx, descriptor(), i, colour);
      setTypedOutput(ctx, descriptor(), kSlots + i, share);
    }
  }
};

}  // namespace

bool registerDominantColorsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.dominantcolors", "Dominante Farben",
      "Findet die dominantesten Farben eines Bildes, nach Anteil sortiert. Damit lassen sich z. B. Farbübertragung "
      "oder Fotofilter mit der Hauptfarbe des Bildes speisen.");
  // The push order fixes the output indices evaluate writes to: colours first, then shares.
  for (const char* name : {"color1", "color2", "color3", "color4", "color5"}) {
    d.outputs.push_back({name, types.color.id, false});
  }
  for (const char* name : {"share1", "share2", "share3", "share4", "share5"}) {
    d.outputs.push_back({name, types.scalar.id, false});
  }
  // The default 0 turns the hue merge off, as it runs only for a distance above 0.
  runtime::ParamSpec hue = analyzeFloat("minHueDistance", "Mindestabstand", 0.0, 0.0, 180.0);
  hue.unit = "°";
  d.params = {runtime::ParamSpec{.key = "count",
                                 .label = "Anzahl",
                                 .kind = runtime::ParamKind::Int,
                                 .defaultValue = 3LL,
                                 .min = 1LL,
                                 .max = 5LL,
                                 .uiHint = "spinbox"},
              analyzeFloat("tolerance", "Toleranz", 0.0, 0.0, 1.0),
              analyzeFloat("saturationWeight", "Sättigungsgewicht", 0.0, 0.0, 1.0),
              analyzeFloat("blackCutoff", "Schwarz-Schwellenwert", 0.0, 0.0, 0.5),
              analyzeFloat("whiteCutoff", "Weiß-Schwellenwert", 0.0, 0.0, 0.5),
              analyzeFloat("saturationCutoff", "Sättigungs-Schwellenwert", 0.0, 0.0, 1.0),
              hue};
  return registerAnalyzeNode<DominantColorsNode>(registry, d);
}

}  // namespace velto::nodes::detail
