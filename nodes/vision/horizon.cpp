// velto.ai.horizon: the horizon's tilt from the Vision layer as a correction
// angle, and optionally the picture straightened about its centre, cropped to
// the largest upright rectangle without empty corners. An angle beyond the
// limit counts as implausible: 0, not found, the picture passes through.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/horizon_document.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.141592653589793;

// floor of a size, at least 1; sizes beyond the image limits cannot come
// from a rectangle inside the input.
int floorSize(double v) {
  const double f = std::floor(v);
  // A NaN fails the comparison and yields 1, and the cap keeps the value within int before the
  // cast.
  return f >= 1.0 ? static_cast<int>(std::min(f, 1e9)) : 1;
}

// Publishes the angle and the found flag first, then either passes the input on or resamples it by
// inverse mapping: for each output pixel it computes where that pixel lies in the input.
class HorizonNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const bool straighten = paramBool(ctx, "straighten", true);
    const double maxAngle = paramDouble(ctx, "maxAngle", 15.0);
    const bool crop = paramBool(ctx, "crop", true);
    const long long interpolation = paramInt(ctx, "interpolation");

    const core::ImageBuffer& image = visionInputImage(ctx);
    const vision::HorizonResult r = vision::detectHorizon(image);
    double angle = 0.0;
    bool found = false;
    // A failed detection leaves angle at 0 and found at false, which leads to the pass-through
    // further down.
    if (!r.ok) {
      ctx.addWarning(visionUnavailableWarning("Horizont", "Horizon", r.error,
                                              ") -- Bild wird unverändert durchgereicht.",
                                              ") -- passing the image through unchanged."));
    } else {
      // A negative limit counts as 0.
      const double limit = std::max(maxAngle, 0.0);
      found = !(std::fabs(r.angleDegrees) > limit);
      angle = found ? r.angleDegrees : 0.0;
      if (!std::isfinite(angle)) {  // a NaN angle passes the limit test; it straightens nothing
        angle = 0.0;
        found = false;
      }
    }
    // Both values are set before the early return, so the pass-through path delivers them too.
    setTypedOutput<double>(ctx, descriptor(), 1, angle);
    setTypedOutput<bool>(ctx, descriptor(), 2, found);

    // A tilt under a millionth of a degree is not worth resampling; found still stays true for it.
    if (!(found && straighten && std::fabs(angle) >= 1e-6)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const int width = image.desc.width;
    const int height = image.desc.height;
    const int channels = image.desc.channels;
    const double theta = angle * kPi / 180.0;
    int outW = width;
    int outH = height;
    if (crop) {
      // The crop size depends on the amount of tilt, not its direction, so the angle is folded
      // into 0 to 90 degrees: 170 becomes 10.
      double phi = std::fabs(std::fmod(theta, kPi));
      if (phi > kPi / 2.0) phi = kPi - phi;
      const double sa = std::sin(phi);
      const double ca = std::cos(phi);
      const double longSide = std::max(width, height);
      const double shortSide = std::min(width, height);
      double wr;
      double hr;
      // In this case all four crop corners touch the edges of the rotated picture, and two linear
      // equations give wr and hr: 400 × 300 at 10 degrees yields about 363.8 × 240.5, floored to
      // 363 × 240. The 1e-10 test keeps angles at 45 degrees out of this branch, because d goes to
      // 0 there.
      if (2.0 * sa * ca * longSide < shortSide && !(std::fabs(sa - ca) < 1e-10)) {
        const double d = ca * ca - sa * sa;
        wr = (width * ca - height * sa) / d;
        hr = (height * ca - width * sa) / d;
      } else {
        // Here the short side alone limits the crop: 400 × 100 at 30 degrees gives 50 / 0.5 = 100
        // by 50 / 0.866 = 57.7, floored to 100 × 57.
        const double x = shortSide / 2.0;
        if (width >= height) {
          wr = x / sa;
          hr = x / ca;
        } else {
          wr = x / ca;
          hr = x / sa;
        }
      }
      outW = floorSize(wr);
      outH = floorSize(hr);
    }

    const DenseImage dense(ctx, image);
    core::ImageDesc desc = image.desc;
    desc.width = outW;
    desc.height = outH;
    core::ImageBuffer out(desc, ctx.bufferPool());
    out.desc = desc;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const double inCx = width / 2.0;
    const double inCy = height / 2.0;
    const double outCx = outW / 2.0;
    const double outCy = outH / 2.0;
    // Clamped as a long long before narrowing, so a huge parameter value cannot wrap into a
    // different mode.
    const int mode = static_cast<int>(std::clamp(interpolation, -1LL, 3LL));
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        float* row = tile.out + tileOffset(0, y, channels);
        const double dy = tile.y0 + y + 0.5 - outCy;
        for (int x = 0; x < tile.columns; ++x) {
          const double dx = tile.x0 + x + 0.5 - outCx;
          // Rotates the offset from the output centre by theta and adds the input centre. The last
          // 0.5 turns a position into a pixel index: the centre of an input 400 wide gives 199.5,
          // halfway between columns 199 and 200.
          const double sx = inCx + c * dx - s * dy - 0.5;
          const double sy = inCy + s * dx + c * dy - 0.5;
          float* px = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
          // The accepted area reaches half a pixel past the outermost pixel centres, which is the
          // full extent of the picture. Beyond it every channel becomes 0, alpha included; the
          // negated test sends a NaN position there as well.
          if (!(sx >= -0.5 && sy >= -0.5 && sx <= width - 0.5 && sy <= height - 0.5)) {
            for (int ch = 0; ch < channels; ++ch) px[ch] = 0.0f;
          } else {
            sampleDenseImage(dense, mode, px, sx, sy);
          }
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(out));
  }
};

}  // namespace

// The order of d.outputs is the numbering evaluate relies on: 0 image, 1 angle, 2 found.
bool registerHorizonNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.horizon", "Horizont",
      analysisUnavailableHere("Erkennt die Neigung des Horizonts und liefert einen Korrekturwinkel. Kann das Bild "
                              "gleich geraderichten, unplausible Winkel ignorieren und ohne leere Ecken zuschneiden."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"angle", types.scalar.id, false},
               {"found", types.boolean.id, false}};
  d.params = {
      visionBoolParam("straighten", "Geraderichten", true),
      visionFloatParam("maxAngle", "Maximalwinkel", 15.0, 0.0, 45.0, "angle"),
      visionBoolParam("crop", "Zuschneiden", true),
      visionEnumParam("interpolation", "Interpolation", 0, {"Bilinear", "Bikubisch", "Nächster Nachbar"}),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HorizonNode>(d));
}

}  // namespace velto::nodes::detail
