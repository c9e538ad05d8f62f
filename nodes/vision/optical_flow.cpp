// velto.ai.opticalflow: where the content of `before` moves to in `after`,
// as a displacement image around mid-grey (for the displacement-map node), a
// colour picture of direction and length, and the mean displacement.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/image_pair.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/motion.h"

namespace velto::nodes::detail {

namespace {

// Turns a pair of pictures into one displacement per pixel and derives four outputs from that
// field. evaluate gets the field from the vision layer, walks it once for the sums and the longest
// vector, and then paints both output pictures in one pass over the tiles, with flowColour
// choosing the colours. An empty field stands for no motion, so a missing second picture or a
// failed computation still gives mid-grey, black and zero means. Without a usable first picture,
// which sets the output size, nothing is output.
constexpr double kPi = 3.141592653589793;

// The sRGB decoding curve, a straight line near black and a power above it: 0 and 1 stay as they
// are, and 0.5 becomes about 0.214.
float srgbToLinear(float c) { return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; }

// The colour of a displacement: hue from its direction, value from its
// length times `inverseLongest`, saturation 1, in linear light.
void flowColour(float dx, float dy, float inverseLongest, float* out) {
  const float m = inverseLongest * std::sqrt(dx * dx + dy * dy);
  // The negated comparison also catches a NaN length, which `m <= 0` would let through to the
  // conversion of the hue to int below. Such pixels and motionless ones become opaque black.
  if (!(m > 0.0f)) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    return;
  }
  // Maps the angle from -pi..pi to 0..1. A displacement of (1, 0) gives 0.5, which is cyan in the
  // switch below; (-1, 0) gives 1.0, which the next step wraps to 0, red.
  const float h = static_cast<float>(std::atan2(dy, dx) / (2.0 * kPi) + 0.5);
  // Rounding in the reciprocal can lift the longest vector slightly above 1, hence the cap.
  const float v = std::min(m, 1.0f);
  const float h6 = (h - std::floor(h)) * 6.0f;
  const int i = static_cast<int>(h6);
  const float f = h6 - static_cast<float>(i);
  const float p = 0.0f;
  const float q = v * (1.0f - f);
  const float t = v * f;
  float r, g, b;
  switch (i % 6) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  // The switch mixes encoded sRGB values, so the conversion to linear light has to come last.
  out[0] = srgbToLinear(r);
  out[1] = srgbToLinear(g);
  out[2] = srgbToLinear(b);
  out[3] = 1.0f;
}

class OpticalFlowNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // Clamped while still signed: a -1 cast straight to an unsigned type would turn into a huge
    // level instead of 0.
    const auto accuracy = static_cast<std::uint32_t>(std::clamp(paramInt(ctx, "accuracy", 1), 0LL, 3LL));
    const bool classic = paramInt(ctx, "revision", 0) > 0;
    const double maxOffset = paramDouble(ctx, "maxOffset", 64.0);
    const long long computeSize = paramInt(ctx, "computeSize", 1024);
    const double scale = ctx.renderScale();

    const core::ImageBuffer* before = usableVisionInput(ctx, 0);
    if (before == nullptr) return;
    const core::ImageBuffer* after = usableVisionInput(ctx, 1);
    const int width = before->desc.width;
    const int height = before->desc.height;

    core::UninitVector<float> field;  // (dx, dy) per pixel, or empty
    if (after == nullptr) {
      ctx.addWarning(core::localizedMessage("Optischer Fluss: das Nachher-Bild fehlt. Ausgabe ist ein Nullfeld.",
                                            "Optical Flow: the after image is missing. The output is a zero field."));
    } else {
      // Lives outside the size check because `after` may point to it until the flow has been
      // computed.
      core::ImageBuffer resized;
      if (after->desc.width != width || after->desc.height != height) {
        ctx.addWarning(core::localizedMessage(
            "Optischer Fluss: die Bildgrößen weichen ab, das Nachher-Bild wird auf die Größe des Vorher-Bildes "
            "skaliert.",
            "Optical Flow: the image sizes differ; the after image is scaled to the size of the before image."));
        resized = resampleToSize(ctx, *after, width, height);
        after = &resized;
      }
      // Limits the 64-bit parameter to what an int can hold before it is narrowed; negative values
      // become 0.
      const int maxSide = static_cast<int>(std::clamp(computeSize, 0LL, static_cast<long long>(INT32_MAX)));
      // Captures the context by reference, so it may only be used while this evaluate call is
      // running.
      const core::ParallelForFn parallel = [&ctx](std::size_t count,
                                                  const std::function<void(std::size_t, std::size_t)>& body) {
        ctx.parallelFor(count, body);
      };
      vision::OpticalFlowResult r = vision::computeOpticalFlow(*before, *after, accuracy, classic, maxSide, parallel);
      if (r.ok) {
        field = std::move(r.flow);
      } else {
        ctx.addWarning(core::localizedMessage("Optischer Fluss: Vision nicht verfügbar (", "Optical Flow: Vision unavailable (") +
                       r.error +
                       core::localizedMessage("). Ausgabe ist ein Nullfeld.", "). The output is a zero field."));
      }
    }

    double sumX = 0.0, sumY = 0.0, longest = 0.0;
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
      const double dx = field[i];
      const double dy = field[i + 1];
      sumX += dx;
      sumY += dy;
      longest = std::max(longest, std::sqrt(dx * dx + dy * dy));
    }
    // The field is in pixels of the rendered picture. Dividing by the render scale makes the mean
    // independent of it: a mean of 10 at scale 0.5 is reported as 20.
    const double meanX = field.empty() ? 0.0 : sumX / pixels / scale;
    const double meanY = field.empty() ? 0.0 : sumY / pixels / scale;
    // Maps plus or minus maxOffset to the ends of 0..1. With 64 at scale 1, k is 1/128, so a shift
    // of 64 gives 1.0 and -64 gives 0.0; longer shifts leave that range, as nothing clamps them.
    // At scale 0.5 the ends are reached at 32 rendered pixels. fmax keeps the divisor above zero
    // for a zero or NaN maxOffset, provided the scale is positive.
    const auto k = static_cast<float>(1.0 / (2.0 * std::fmax(maxOffset, 0.01) * scale));
    // A field without motion gives 0 here instead of a division by zero, and flowColour then
    // paints black.
    const auto inverseLongest = static_cast<float>(longest > 1e-9 ? 1.0 / longest : 0.0);

    core::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.channels = 4;
    core::ImageBuffer flow(desc, ctx.bufferPool());
    core::ImageBuffer colours(desc, ctx.bufferPool());
    forEachOutputTile(ctx, flow, [&](const TileSpan& tile) {
      // Both buffers share one description, so the tile index and offsets of `flow` address the
      // same pixel in `colours`.
      float* paint = colours.mutableTile(tile.tx, tile.ty)->mutableData();
      for (int y = 0; y < tile.rows; ++y) {
        float* to = tile.out + tileOffset(0, y, 4);
        float* shown = paint + tileOffset(0, y, 4);
        for (int x = 0; x < tile.columns; ++x) {
          float dx = 0.0f, dy = 0.0f;
          if (!field.empty()) {
            // The field is stored row by row as pairs: at width 100, pixel (3, 2) reads entries
            // 406 and 407. It must therefore hold width times height pairs.
            const std::size_t i = (static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(tile.x0 + x)) * 2;
            dx = field[i];
            dy = field[i + 1];
          }
          to[4 * x] = 0.5f + dx * k;
          to[4 * x + 1] = 0.5f + dy * k;
          to[4 * x + 2] = 0.5f;
          to[4 * x + 3] = 1.0f;
          flowColour(dx, dy, inverseLongest, shown + 4 * x);
        }
      }
    });

    setImageOutput(ctx, descriptor(), 0, std::move(flow));
    setImageOutput(ctx, descriptor(), 1, std::move(colours));
    setTypedOutput<double>(ctx, descriptor(), 2, meanX);
    setTypedOutput<double>(ctx, descriptor(), 3, meanY);
  }
};

}  // namespace

bool registerOpticalFlowNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.opticalflow", "Optischer Fluss",
      "Berechnet lokal mit OpenCV, wohin sich der Bildinhalt zwischen zwei Bildern bewegt. "
      "Liefert das Bewegungsfeld als Bild (passend für „Verschieben per Karte“) und als Farbdarstellung.",
      1);
  d.inputs = {{"before", types.image.id, false}, {"after", types.image.id, false}};
  d.outputs = {{"flow", types.image.id, false},
               {"visualization", types.image.id, false},
               {"meanX", types.scalar.id, false},
               {"meanY", types.scalar.id, false}};
  runtime::ParamSpec computeSize = visionIntParam("computeSize", "Rechengröße (px)", 1024, 0, 8192);
  computeSize.min = 0.0;
  computeSize.max = 8192.0;
  // The enum positions are what evaluate reads: accuracy is passed on as a level from 0 to 3, and
  // any revision above 0 selects the classic mode.
  d.params = {
      visionEnumParam("accuracy", "Genauigkeit", 1, {"Niedrig", "Mittel", "Hoch", "Sehr hoch"}),
      visionEnumParam("revision", "Modus", 0, {"Modern", "Klassisch"}),
      visionFloatParam("maxOffset", "Maximaler Versatz (px)", 64.0, 1.0, 1000.0, "slider"),
      computeSize,
  };
  return registry.registerNode(d, runtime::makeNodeFactory<OpticalFlowNode>(d));
}

}  // namespace velto::nodes::detail
