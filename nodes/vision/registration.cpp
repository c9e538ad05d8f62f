// velto.ai.registration: the floating image aligned to the reference by a
// shift or a perspective transform, with the transform as numbers and text.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/image_pair.h"
#include "nodes/vision/registration_warp.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/motion.h"

namespace velto::nodes::detail {

namespace {

// Aligns the second input to the first. evaluate scales the floating picture to the reference's
// size if needed, asks the vision layer for a 3x3 matrix, reports it as numbers and text, and then
// either passes the picture on or warps it. A failed registration leaves the matrix at identity,
// so the numbers describe no movement while the found flag is false. If either input is unusable,
// evaluate returns without setting an output.
constexpr double kPi = 3.141592653589793;

class RegistrationNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const bool perspective = paramInt(ctx, "mode", 0) > 0;
    const bool repeatEdge = paramInt(ctx, "edge", 0) == 1;

    const core::ImageBuffer* reference = usableVisionInput(ctx, 0);
    const core::ImageBuffer* floating = usableVisionInput(ctx, 1);
    if (reference == nullptr || floating == nullptr) return;
    const int width = reference->desc.width;
    const int height = reference->desc.height;

    core::ImageBuffer resized;
    // Taken before `floating` is redirected to the scaled copy, because the pass-through below
    // still needs to know whether the original had the right size.
    const bool sameSize = floating->desc.width == width && floating->desc.height == height;
    if (!sameSize) {
      ctx.addWarning(core::localizedMessage(
          "Bildregistrierung: die Bildgrößen weichen ab, das auszurichtende Bild wird auf die Größe des "
          "Referenzbildes skaliert.",
          "Image Registration: the image sizes differ; the image to align is scaled to the size of the reference "
          "image."));
      resized = resampleToSize(ctx, *floating, width, height);
      floating = &resized;
    }
    const vision::RegistrationResult r = vision::registerImages(*reference, *floating, perspective);
    // Both flags are needed: a registration that ran but has no valid matrix is treated like a
    // failed one.
    const bool found = r.ok && r.valid;
    vision::Matrix3 m = vision::kIdentity3;
    if (found) {
      m = r.matrix;
    } else {
      ctx.addWarning(core::localizedMessage("Bildregistrierung: Vision nicht verfügbar (",
                                            "Image Registration: Vision unavailable (") +
                     r.error +
                     core::localizedMessage("). Das Bild wird unverändert durchgereicht.",
                                            "). The image is passed through unchanged."));
    }

    const double w = width;
    const double h = height;
    const double cx = w / 2.0;
    const double cy = h / 2.0;
    // The shift is measured at the picture's centre, with the perspective divide, as a fraction of
    // the size. A pure shift of 20 px at width 400 moves the centre from 200 to 220 and gives dx =
    // 0.05.
    const double wc = m[2][0] * cx + m[2][1] * cy + m[2][2];
    // If the centre has no finite image, g = 0 puts the mapped centre at 0, and dx and dy both
    // come out as -0.5 instead of infinite.
    const double g = std::fabs(wc) > 1e-15 ? 1.0 / wc : 0.0;
    const double dx = ((m[0][0] * cx + m[0][1] * cy + m[0][2]) * g - cx) / w;
    const double dy = ((m[1][0] * cx + m[1][1] * cy + m[1][2]) * g - cy) / h;
    // Reads the rotation in degrees from the first column alone: (1, 0) gives 0 and (0, 1) gives
    // 90.
    const double angle = std::atan2(m[1][0], m[0][0]) * 180.0 / kPi;

    setTypedOutput<double>(ctx, descriptor(), 1, dx);
    setTypedOutput<double>(ctx, descriptor(), 2, dy);
    setTypedOutput<double>(ctx, descriptor(), 3, angle);
    setTypedOutput<std::string>(ctx, descriptor(), 4, normalisedMatrixText(m, w, h));
    setTypedOutput<bool>(ctx, descriptor(), 5, found);

    bool identity = true;
    for (int row = 0; row < 3; ++row) {
      for (int c = 0; c < 3; ++c) identity = identity && std::fabs(m[row][c] - vision::kIdentity3[row][c]) <= 1e-9;
    }
    // With nothing to move, the picture skips the warp and is not resampled again.
    if (!found || identity) {
      if (sameSize) {
        ctx.setOutput(0, core::Value(ctx.input(1)));
      } else {
        // The original input has the wrong size here, so the scaled copy is output. `floating`
        // points to the buffer being moved away and must not be used afterwards.
        setImageOutput(ctx, descriptor(), 0, std::move(resized));
      }
      return;
    }
    // The outputs above describe m, but the warp receives its inverse: for a shift of +20 px it is
    // handed -20 px.
    setImageOutput(ctx, descriptor(), 0, warpImage(ctx, *floating, invert3x3(m), repeatEdge));
  }
};

}  // namespace

bool registerRegistrationNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.registration", "Bildregistrierung",
      "Richtet ein zweites Bild lokal mit OpenCV anhand des Bildinhalts auf ein Referenzbild aus "
      "(Versatz oder Perspektive). Liefert das ausgerichtete Bild und die gefundene Transformation als Zahlen.",
      1);
  d.inputs = {{"reference", types.image.id, false}, {"floating", types.image.id, false}};
  // The positions are the indices evaluate writes to: 0 is the picture, 1 to 5 are the values set
  // before it.
  d.outputs = {{"aligned", types.image.id, false}, {"dx", types.scalar.id, false},
               {"dy", types.scalar.id, false},     {"angle", types.scalar.id, false},
               {"matrix", types.text.id, false},   {"found", types.boolean.id, false}};
  d.params = {
      visionEnumParam("mode", "Modus", 0, {"Versatz", "Perspektive"}),
      visionEnumParam("edge", "Rand", 0, {"Transparent", "Wiederholen"}),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<RegistrationNode>(d));
}

}  // namespace velto::nodes::detail
