// velto.lut.transform: a LUT's strength from 0 to 200 percent, blended with
// the identity in OKLab so the steps look even, and its edge size changed.
#include <array>
#include <utility>
#include <variant>

#include "core/color/color_space.h"
#include "nodes/common/node_checks.h"
#include "nodes/lut/lut_nodes.h"
#include "nodes/lut/lut_ops.h"

namespace velto::nodes::detail {

namespace {

// The table moved along the OKLab line from the identity by `weight` (0 to 2)
// at every grid point, coordinates and values in `encoding`.
core::Lut3d blendWithIdentity(const core::Lut3d& lut, float weight, core::LutEncoding encoding) {
  core::Lut3d result;
  result.size = lut.size;
  result.data.resize(lut.data.size());
  const int n = lut.size;
  // Needs at least two points per axis: with one, step is 0 and the grid would divide 0 by 0.
  const float step = static_cast<float>(n - 1);
  std::vector<double> grid(static_cast<std::size_t>(n));
  // One decoded axis serves red, green and blue alike. With 33 points, index 16 is the coded value
  // 0.5, made linear once here instead of in every cell.
  for (int i = 0; i < n; ++i) grid[static_cast<std::size_t>(i)] = core::decodeLutValue(encoding, static_cast<float>(i) / step);
  const float* in = lut.data.data();
  float* out = result.data.data();
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      // Red runs fastest, as in the table itself, so both pointers step forward by one RGB triple
      // per cell.
      for (int r = 0; r < n; ++r, in += 3, out += 3) {
        const std::array<double, 3> p = linearSrgbToOklab(grid[static_cast<std::size_t>(r)],
                                                          grid[static_cast<std::size_t>(g)],
                                                          grid[static_cast<std::size_t>(b)]);
        const std::array<double, 3> q =
            linearSrgbToOklab(core::decodeLutValue(encoding, in[0]), core::decodeLutValue(encoding, in[1]),
                              core::decodeLutValue(encoding, in[2]));
        double lab[3];
        // A weight above 1 carries on past the LUT's colour: identity 0.50 and LUT 0.60 at weight
        // 1.5 give 0.65.
        for (int c = 0; c < 3; ++c) lab[c] = p[c] + weight * (q[c] - p[c]);
        const std::array<double, 3> rgb = oklabToLinearSrgb(lab[0], lab[1], lab[2]);
        for (int c = 0; c < 3; ++c) out[c] = core::encodeLutValue(encoding, static_cast<float>(rgb[c]));
      }
    }
  }
  return result;
}

class LutTransformNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Lut3d* lut = requireLutInput(ctx, descriptor(), 0);
    // A null input ends the evaluation with no output set here.
    if (!lut) return;
    // 100 percent gives exactly 1 and 0 percent exactly 0, so the exact comparisons below can pick
    // out those two cases.
    const auto t = static_cast<float>(std::get<double>(ctx.param("intensity")) / 100.0);
    const int target = core::lutSizeFromOption(std::get<long long>(ctx.param("size")));
    const core::LutEncoding encoding = core::lutEncodingFromOption(std::get<long long>(ctx.param("encoding")));
    core::Lut3d result;
    // At full strength the table is copied, which spares its values the rounding of a trip through
    // OKLab.
    if (t == 1.0f) {
      result = *lut;
    } else if (t == 0.0f) {
      // The identity is the same in every encoding.
      result = core::Lut3d{}.resampled(lut->size);
    } else {
      // NaN fails the first comparison and becomes 0, as negative values do; 250 percent is held
      // at 2.
      const float weight = t > 0.0f ? (t < 2.0f ? t : 2.0f) : 0.0f;
      result = blendWithIdentity(*lut, weight, encoding);
    }
    // Resizing comes last, so the blend works on the LUT's own grid points. A target of 0 keeps
    // the size.
    if (target != 0 && target != result.size) result = result.resampled(target);
    setLutOutput(ctx, descriptor(), 0, std::move(result));
  }
};

}  // namespace

bool registerLutTransformNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.lut.transform";
  d.displayName = "LUT bearbeiten";
  d.category = "LUT";
  d.description =
      "Stellt die Intensität einer LUT von 0 bis 200 Prozent ein (wahrnehmungsgleich in OKLab statt RGB-Mischung) "
      "und rechnet sie auf eine andere Größe um.";
  d.version = {0, 1, 0};
  d.inputs = {{"lut", types.lut.id, false}};
  d.outputs = {{"lut", types.lut.id, false}};
  // The "intensity" key and its double type must match evaluate(), where std::get<double> throws
  // on any other type.
  d.params = {
      {.key = "intensity", .label = "Intensität", .kind = runtime::ParamKind::Float, .defaultValue = 100.0, .min = 0.0,
       .max = 200.0, .uiHint = "slider", .unit = "%"},
      makeLutSizeParam(true),
      makeLutEncodingParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LutTransformNode>(d));
}

}  // namespace velto::nodes::detail
