// velto.color.transfer: the target image takes the colour mood of a reference
// by matching the mean and spread of each CIE Lab channel, blended with the
// untouched target by an amount. Both images are measured whole.
#include <optional>
#include <utility>
#include <variant>

#include "core/lab_planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// What one transfer fixes before its tile loop: per Lab channel, the target's
// mean, the scale of the spread and the reference's mean.
struct LabTransfer {
  float targetMean[3];
  float scale[3];
  float referenceMean[3];
  float amount;

  static LabTransfer from(const NormalizedLabImage& target, const NormalizedLabImage& reference, float amount) {
    const float targetStd[3] = {target.stdL, target.stdA, target.stdB};
    const float referenceStd[3] = {reference.stdL, reference.stdA, reference.stdB};
    LabTransfer t{{target.meanL, target.meanA, target.meanB}, {}, {reference.meanL, reference.meanA, reference.meanB},
                  amount};
    // A flat target channel is only shifted to the reference mean.
    for (int c = 0; c < 3; ++c) t.scale[c] = targetStd[c] < 1e-6f ? 1.0f : referenceStd[c] / targetStd[c];
    return t;
  }

  // The transferred colour of one pixel from its Lab values, in linear RGB.
  void apply(const float lab[3], float rgb[3]) const {
    float moved[3];
    for (int c = 0; c < 3; ++c) moved[c] = referenceMean[c] + scale[c] * (lab[c] - targetMean[c]);
    normalizedLabToLinearRgb(moved[0], moved[1], moved[2], rgb);
  }
};

class ColorTransferNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double amount = std::get<double>(ctx.param("amount"));
    if (!(amount > 0.0)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* target = requireImageInput(ctx, descriptor(), 0);
    if (!target) return;
    const core::ImageBuffer* reference = requireImageInput(ctx, descriptor(), 1);
    if (!reference) return;
    const NormalizedLabImage t = convertToNormalizedLabWithStats(ctx, *target);
    const NormalizedLabImage r = convertToNormalizedLabWithStats(ctx, *reference);
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), target->desc);
    if (!out) return;
    const LabTransfer transfer = LabTransfer::from(t, r, static_cast<float>(amount));
    const int n = target->desc.channels;
    const int colours = colourChannelCount(n);
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = target->tiles[tile.index]->data;
      const float* lab = t.lab.tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const float* from = in + tileOffset(0, y, n);
        const float* labRow = lab + tileOffset(0, y, 3);
        float* to = tile.out + tileOffset(0, y, n);
        for (int x = 0; x < tile.columns; ++x, from += n, to += n, labRow += 3) {
          float rgb[3];
          transfer.apply(labRow, rgb);
          for (int c = 0; c < colours; ++c) to[c] = from[c] + transfer.amount * (rgb[c] - from[c]);
          for (int c = colours; c < n; ++c) to[c] = from[c];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerColorTransferNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.transfer";
  d.displayName = "Farbübertragung";
  d.category = "Color";
  d.description =
      "Überträgt die Farbstimmung eines Referenzbilds auf ein Zielbild, indem Mittelwert und Streuung im "
      "LAB-Farbraum angeglichen werden. Nützlich, um mehrere Aufnahmen farblich aneinander anzugleichen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"reference", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {{.key = "amount", .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
               .max = 1.0, .uiHint = "slider"}};
  return registry.registerNode(d, runtime::makeNodeFactory<ColorTransferNode>(d));
}

}  // namespace velto::nodes::detail
