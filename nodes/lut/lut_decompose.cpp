// velto.lut.decompose: a foreign LUT split into one tone curve per channel and
// a rest LUT with everything colour-dependent, accepted only when the two
// reproduce the input; a text output tells which case applied.
#include <string>
#include <utility>
#include <variant>

#include "core/curve.h"
#include "core/messages.h"
#include "core/text_format.h"
#include "core/value.h"
#include "nodes/common/node_checks.h"
#include "nodes/lut/lut_nodes.h"
#include "nodes/lut/lut_ops.h"

namespace velto::nodes::detail {

namespace {

// Which case applied and the measured difference, in the message language.
std::string decompositionReport(const core::LutDecomposition& d) {
  // Without curves the figures come from comparing the input with itself, because decomposeLut
  // then returns its starting result; they do not tell how far off a rejected split was. With
  // curves they measure the input against curves plus rest.
  std::string text = d.curvesFound ? core::localizedMessage("Kurven aus der Graustufenachse + Rest-LUT",
                                                            "Curves from the gray axis + rest LUT")
                                   : core::localizedMessage("keine Tonwertkurve herauslösbar, Rest = ganze LUT",
                                                            "no tone curve separable, rest = whole LUT");
  text += "; ΔE2000 ";
  text += core::localizedMessage("mittel ", "mean ");
  text += formatFixedDecimals(d.difference.meanDeltaE, 3);
  text += ", max ";
  text += formatFixedDecimals(d.difference.maxDeltaE, 3);
  return text;
}

class LutDecomposeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Lut3d* lut = requireLutInput(ctx, descriptor(), 0);
    if (!lut) return;
    // Option 0 becomes size 0, which leaves the rest table at the input's size; option 2 asks for
    // 33 points per axis.
    const int size = core::lutSizeFromOption(std::get<long long>(ctx.param("size")));
    // The encoding only steers how colours are converted for the difference measurement. It can
    // therefore decide whether a split is accepted and which figures are reported, but it does not
    // change the curve or table values themselves.
    const auto encoding =
        static_cast<std::uint32_t>(core::lutEncodingFromOption(std::get<long long>(ctx.param("encoding"))));
    core::LutDecomposition d = core::decomposeLut(*lut, encoding, size);
    const std::string report = decompositionReport(d);
    // Looks up the type declared for an output port, so each index must be the port's position in
    // the descriptor's output list.
    auto type = [&](int index) { return ctx.types().findById(descriptor().outputs[static_cast<std::size_t>(index)].type); };
    ctx.setOutput(0, core::makeValue(type(0), core::Curve(std::move(d.red))));
    ctx.setOutput(1, core::makeValue(type(1), core::Curve(std::move(d.green))));
    ctx.setOutput(2, core::makeValue(type(2), core::Curve(std::move(d.blue))));
    // This table expects colours that have already gone through the three curves. When no curves
    // were found they are the plain diagonal, so the same order of use still holds.
    setLutOutput(ctx, descriptor(), 3, std::move(d.rest));
    ctx.setOutput(4, core::makeValue(type(4), report));
  }
};

}  // namespace

bool registerLutDecomposeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.lut.decompose";
  d.displayName = "LUT zerlegen";
  d.category = "LUT";
  d.description =
      "Zerlegt eine fremde LUT in je eine Tonwertkurve pro Kanal und eine Rest-LUT mit allem Farbabhängigen. Kurven "
      "zuerst anwenden, dann die Rest-LUT.";
  d.version = {0, 1, 0};
  d.inputs = {{"lut", types.lut.id, false}};
  // evaluate sets these ports by index, 0 to 4, so a changed order here needs the same change
  // there.
  d.outputs = {{"red", types.curve.id, false},
               {"green", types.curve.id, false},
               {"blue", types.curve.id, false},
               {"rest", types.lut.id, false},
               {"report", types.text.id, false}};
  d.params = {makeLutSizeParam(true), makeLutEncodingParam()};
  return registry.registerNode(d, runtime::makeNodeFactory<LutDecomposeNode>(d));
}

}  // namespace velto::nodes::detail
