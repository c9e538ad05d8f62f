// velto.adjust.bwfilm: black-and-white film with lens filters: the hue-
// weighted grey of the film base blended towards the filtered weights.
#include <algorithm>
#include <array>

#include "nodes/adjust/adjust_nodes.h"
#include "nodes/adjust/bw_grey.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"

namespace velto::nodes::detail {

namespace {

using Weights = std::array<float, 6>;

// These weights are also the divisor in readParams, so no entry may become zero.
constexpr Weights kPanchromatic = {0.4f, 0.6f, 0.4f, 0.6f, 0.2f, 0.8f};
constexpr Weights kOrthochromatic = {0.05f, 0.55f, 0.5f, 0.65f, 0.35f, 0.3f};
// Must stay the index of the orthochromatic row in kFilters and of its option in the filter
// parameter.
constexpr int kOrthochromaticFilter = 6;
// Rows follow the order of the filter options, since the parameter's index selects the row
// directly. Row 0 equals the panchromatic base, which makes every ratio in readParams 1 and the
// neutral filter a no-op on either film.
constexpr Weights kFilters[7] = {
    kPanchromatic,                            // neutral
    {0.5f, 0.8f, 0.5f, 0.4f, 0.05f, 0.5f},    // yellow
    {0.65f, 0.85f, 0.4f, 0.3f, 0.0f, 0.55f},  // orange
    {0.9f, 0.8f, 0.2f, 0.05f, -0.1f, 0.6f},   // red
    {0.25f, 0.7f, 0.8f, 0.5f, 0.15f, 0.3f},   // green
    {0.05f, 0.2f, 0.4f, 0.8f, 0.9f, 0.5f},    // blue
    kOrthochromatic,                          // orthochromatic
};

// Both weight sets are ready for bwGrey: strength 0 shows base alone, strength 1 shows weights
// alone.
struct BwFilmParams {
  Weights base;
  Weights weights;
  float strength;
};

// The film base and filtered weights with the strength. The engine keeps the
// filter index within its options; the clamp only keeps the table index safe.
BwFilmParams readParams(runtime::EvalContext& ctx) {
  const long long filter = std::clamp(paramIndex(ctx, "filter"), 0LL, 6LL);
  const long long filmType = paramIndex(ctx, "filmType");
  const float strength = std::clamp(paramFloat(ctx, "strength"), 0.0f, 1.0f);
  BwFilmParams p{kPanchromatic, kFilters[filter], strength};
  // This choice replaces the film itself, so filmType is ignored: the base stays panchromatic, the
  // weights are the orthochromatic row, and strength blends between the two films.
  if (filter == kOrthochromaticFilter) return p;
  if (filmType == 1) p.base = kOrthochromatic;
  for (std::size_t k = 0; k < 6; ++k) {
    // A filter acts as its ratio to the panchromatic film, so it carries over to another base. The
    // red filter on orthochromatic film gives reds 0.05 * (0.9 / 0.4) = 0.1125 and blues 0.35 *
    // (-0.1 / 0.2) = -0.175. On the panchromatic base the product is the filter's own row again,
    // apart from rounding.
    p.weights[k] = std::clamp(p.base[k] * (kFilters[filter][k] / kPanchromatic[k]), -1.0f, 2.0f);
  }
  return p;
}

class BwFilmNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const BwFilmParams p = readParams(ctx);
    adjustEncodedTriples(ctx, descriptor(), [p](float& r, float& g, float& b) {
      const BwHue h = bwHue(r, g, b);
      const float base = bwGrey(h, p.base.data());
      const float filtered = bwGrey(h, p.weights.data());
      // Both greys are already clamped to 0 to 1 and strength lies in the same range, so the blend
      // needs no clamp. Pure blue on panchromatic film with the yellow filter at strength 0.5 goes
      // from 0.2 halfway to 0.05, giving 0.125.
      r = g = b = base + p.strength * (filtered - base);
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const BwFilmParams p = readParams(ctx);
    // The order is fixed: six base weights, six filtered weights, then strength, 13 values in all.
    // Filter and film type are already resolved into the weights and are not passed on.
    std::vector<float> uniforms(p.base.begin(), p.base.end());
    uniforms.insert(uniforms.end(), p.weights.begin(), p.weights.end());
    uniforms.push_back(p.strength);
    return adjustGpu(ctx, descriptor(), false, uniforms);
  }
};

}  // namespace

bool registerBwFilmNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<BwFilmNode>(
      registry, types, "velto.adjust.bwfilm", "Schwarzweißfilm",
      "Simuliert klassische Schwarzweißfotografie und wandelt immer in ein echtes Graustufenbild um. „Filmtyp“ "
      "wählt die Grundempfindlichkeit des Films, „Filter“ simuliert Objektivfilter, „Stärke“ dosiert den "
      "Filteranteil.",
      {{.key = "filter", .label = "Filter", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"Panchromatisch (neutral)", "Gelbfilter", "Orangefilter", "Rotfilter", "Grünfilter",
                       "Blaufilter", "Orthochromatisch"}},
       adjustSlider("strength", "Stärke", 1.0, 0.0, 1.0),
       {.key = "filmType", .label = "Filmtyp", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"Panchromatisch", "Orthochromatisch"}}});
}

}  // namespace velto::nodes::detail
