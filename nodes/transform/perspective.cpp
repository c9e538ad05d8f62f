// velto.transform.perspective: a source quadrilateral (four placed corners or
// the automatic keystone estimate) mapped onto the output rectangle by one
// projective transform, resampled once; the corners used come out as text.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "core/color.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/transform/geometry.h"
#include "nodes/transform/keystone.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Straightens a quadrilateral of the source image into an upright rectangle. The evaluation first
// settles four corners in source pixels, clockwise from the top left, either from the placed
// fractions or from the keystone estimate, and publishes them as text. One homography then takes
// that quad onto the output rectangle: its forward form finds the crop, its inverse tells the warp
// where each output pixel samples the source. Cropping leaves the transform alone and only moves
// and shrinks the window of the output that is rendered, so the window's origin must be added back
// when sampling.
struct CropWindow {
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Whether point (px, py) lies inside quad q or on its border (within 1e-9):
// every edge sees it on one side.
bool insideQuad(const Quad& q, double px, double py) {
  // The sign of the cross product depends on the winding, so either direction is accepted; only a
  // mix of both signs puts the point outside. This test holds for convex quads.
  bool positive = false;
  bool negative = false;
  for (int i = 0; i < 4; ++i) {
    const double ax = q[static_cast<std::size_t>(2 * i)];
    const double ay = q[static_cast<std::size_t>(2 * i + 1)];
    // The modulo closes the outline: for i = 3 the indices 8 and 9 wrap to 0 and 1, the first
    // corner.
    const double bx = q[static_cast<std::size_t>((2 * i + 2) % 8)];
    const double by = q[static_cast<std::size_t>((2 * i + 3) % 8)];
    const double cross = (bx - ax) * (py - ay) - (by - ay) * (px - ax);
    if (cross > 1e-9) positive = true;
    if (cross < -1e-9) negative = true;
  }
  return !(positive && negative);
}

// The largest centred rectangle (a fraction t of the ow × oh output, found
// by bisection) whose corners lie inside the mapped source: the output
// without areas from outside the image.
CropWindow cropToSource(const Homography& h, int w, int h0, std::int64_t ow, std::int64_t oh) {
  Quad q{};
  // Outer edges of the image, from 0 to w and 0 to h0, not pixel centres.
  const double corners[8] = {0.0, 0.0, double(w), 0.0, double(w), double(h0), 0.0, double(h0)};
  for (int i = 0; i < 4; ++i) {
    const MappedPoint p = mapThroughHomography(h, corners[2 * i], corners[2 * i + 1]);
    q[static_cast<std::size_t>(2 * i)] = p.x;
    q[static_cast<std::size_t>(2 * i + 1)] = p.y;
  }
  const double cx = ow / 2.0;
  const double cy = oh / 2.0;
  // With a convex quad, four corners inside mean the whole rectangle is inside, and every smaller
  // t passes too, which the bisection relies on.
  const auto inside = [&](double t) {
    const double hx = t * ow / 2.0;
    const double hy = t * oh / 2.0;
    return insideQuad(q, cx - hx, cy - hy) && insideQuad(q, cx + hx, cy - hy) && insideQuad(q, cx + hx, cy + hy) &&
           insideQuad(q, cx - hx, cy + hy);
  };
  // At t = 0 the rectangle is just the centre point. If even that lies outside the source, no
  // centred crop exists and the full output is kept.
  if (!inside(0.0)) return {0, 0, ow, oh};
  double t = 1.0;
  if (!inside(1.0)) {
    double lo = 0.0;
    double hi = 1.0;
    // Thirty halvings narrow t to about 1e-9. lo has passed the test at every step, so taking it
    // errs towards the smaller rectangle.
    for (int i = 0; i < 30; ++i) {
      const double mid = (lo + hi) / 2.0;
      (inside(mid) ? lo : hi) = mid;
    }
    t = lo;
  }
  // Both ends round inwards so no partly covered pixel gets in: size 101 with t = 0.5 spans 25.25
  // to 75.75, giving start 26, end 75 and width 49.
  const auto low = [t](std::int64_t size) {
    const double v = std::min(std::ceil(size / 2.0 - t * size / 2.0), double(size - 1));
    return v < 0.0 ? std::int64_t{0} : static_cast<std::int64_t>(v);
  };
  const auto high = [t](std::int64_t size) {
    return std::min(static_cast<std::int64_t>(std::floor(size / 2.0 + t * size / 2.0)), size);
  };
  const std::int64_t x0 = low(ow);
  const std::int64_t y0 = low(oh);
  // Inward rounding can leave nothing or less (size 101 at t = 0 gives start 51, end 50), hence
  // the minimum of one pixel.
  return {x0, y0, std::max<std::int64_t>(high(ow) - x0, 1), std::max<std::int64_t>(high(oh) - y0, 1)};
}

double distance(const Quad& q, int a, int b) {
  return std::hypot(q[static_cast<std::size_t>(2 * b)] - q[static_cast<std::size_t>(2 * a)],
                    q[static_cast<std::size_t>(2 * b + 1)] - q[static_cast<std::size_t>(2 * a + 1)]);
}

// The output of the four-point mode's "target rectangle": the corners'
// averaged side lengths, scaled down uniformly to fit within w × h.
std::pair<std::int64_t, std::int64_t> targetRectangle(const Quad& c, int w, int h) {
  double outW = (distance(c, 0, 1) + distance(c, 3, 2)) / 2.0;
  double outH = (distance(c, 0, 3) + distance(c, 1, 2)) / 2.0;
  // Written as a negated comparison so that NaN also becomes 1.
  if (!(outW >= 1.0)) outW = 1.0;
  if (!(outH >= 1.0)) outH = 1.0;
  // One factor for both sides keeps the aspect ratio: 3000 × 1000 within 2000 × 1500 scales by 2/3
  // to 2000 × 667.
  if (outW > w || outH > h) {
    const double fit = std::min(w / outW, h / outH);
    outW *= fit;
    outH *= fit;
  }
  return {std::min<std::int64_t>(w, std::max<std::int64_t>(1, roundHalfAway(outW))),
          std::min<std::int64_t>(h, std::max<std::int64_t>(1, roundHalfAway(outH)))};
}

class PerspectiveNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param("mode"));
    std::array<double, 8> placed{};
    static constexpr const char* kCornerKeys[8] = {"x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4"};
    for (std::size_t i = 0; i < placed.size(); ++i) placed[i] = std::get<double>(ctx.param(kCornerKeys[i]));
    const long long outputMode = std::get<long long>(ctx.param("outputMode"));
    const double strength = std::get<double>(ctx.param("strength"));
    const bool crop = std::get<bool>(ctx.param("crop"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    const long long edge = std::get<long long>(ctx.param("edge"));
    const core::Color background = std::get<core::Color>(ctx.param("background"));

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const float scale = ctx.renderScale();
    // Undoes a reduced render scale for the reported corners: 0.5 gives 2. A scale of zero or
    // below falls back to 1 instead of dividing.
    const double reportScale = scale > 0.0f ? 1.0 / scale : 1.0;
    const bool hasPixels = isUsableImage(*src);
    // The automatic modes find the corners, which size the output, in a dense
    // copy; the warp itself samples the source's tiles.
    const DenseImage dense = hasPixels && mode != 0 ? DenseImage(ctx, *src) : DenseImage();

    std::int64_t ow = w;
    std::int64_t oh = h;
    bool doCrop = crop;
    Quad corners{};
    if (mode == 0) {
      // Even entries are x fractions of the width, odd ones y fractions of the height: 0.25 on an
      // 800-pixel width is 200.
      for (std::size_t i = 0; i < corners.size(); ++i) corners[i] = placed[i] * (i % 2 == 0 ? w : h);
      // The crop setting applies to the automatic modes only.
      doCrop = false;
      if (outputMode == 1 && hasPixels) std::tie(ow, oh) = targetRectangle(corners, w, h);
    } else if (hasPixels) {
      corners = estimateKeystoneCorners(ctx, dense, mode, strength);
    } else {
      corners = rectangleQuad(w, h);
    }
    // Set before the pass-through return below, so the text output has a value even without usable
    // pixels.
    setTypedOutput(ctx, descriptor(), 1, quadCornersText(corners, reportScale));
    if (!hasPixels) {
      passInputThrough(ctx);
      return;
    }

    const Homography forward = quadToQuadHomography(corners, rectangleQuad(double(ow), double(oh)));
    const Homography inverse = invertHomography(forward);
    CropWindow window{0, 0, ow, oh};
    if (doCrop) window = cropToSource(forward, w, h, ow, oh);

    // ForOverwrite omits the zero fill, so the warp has to write every sample.
    std::optional<core::ImageBuffer> out =
        makeTransformOutput(ctx, descriptor(), *src, window.width, window.height, denseSamples(*src),
                            core::TileFill::ForOverwrite);
    if (!out) return;
    // The transform works on continuous coordinates with pixel centres at .5. With a window
    // starting at 10, output pixel 0 is mapped from 10.5, and the lambda takes the half off again
    // to get a source index.
    const double x0 = static_cast<double>(window.x0) + 0.5;
    const double y0 = static_cast<double>(window.y0) + 0.5;
    warpImage(ctx, *out, *src, samplerInterpolation(interpolation), outsideRule(edge, background, src->desc.channels),
              [&inverse, x0, y0](int x, int y, double& sx, double& sy) {
                const MappedPoint p = mapThroughHomography(inverse, x + x0, y + y0);
                sx = p.x - 0.5;
                sy = p.y - 0.5;
                return true;
              });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

// The range reaches half an image beyond each side, so corners may be placed outside the picture.
runtime::ParamSpec cornerParam(const char* key, const char* label, double defaultValue) {
  return floatParamSpec(key, label, defaultValue, -0.5, 1.5, "slider");
}

}  // namespace

bool registerPerspectiveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.perspective", "Perspektive",
      "Begradigt stürzende Linien oder schräg aufgenommene Dokumente und Gemälde, per vier gesetzten Eckpunkten oder "
      "automatisch aus erkannten Linien. Ohne KI-Modell.");
  // Must stay the second output, since evaluate writes the corner text to index 1.
  d.outputs.push_back({"corners", types.text.id, false});
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  // The position in the list is the stored value: evaluate treats 0 as placed corners and hands
  // the others to the estimator.
  d.params = {enumParamSpec("mode", "Modus",
                            {"Vier Punkte", "Vertikal begradigen (automatisch)", "Vertikal + Horizontal (automatisch)"}),
              cornerParam("x1", "Oben-links X", 0.0),
              cornerParam("y1", "Oben-links Y", 0.0),
              cornerParam("x2", "Oben-rechts X", 1.0),
              cornerParam("y2", "Oben-rechts Y", 0.0),
              cornerParam("x3", "Unten-rechts X", 1.0),
              cornerParam("y3", "Unten-rechts Y", 1.0),
              cornerParam("x4", "Unten-links X", 0.0),
              cornerParam("y4", "Unten-links Y", 1.0),
              enumParamSpec("outputMode", "Ausgabegröße",
                            {"Bildgröße beibehalten", "Zielrechteck (Seitenverhältnis aus Punkten)"}),
              floatParamSpec("strength", "Stärke", 1.0, 0.0, 1.0, "slider"),
              {.key = "crop", .label = "Zuschneiden (ohne Leerränder)", .kind = runtime::ParamKind::Bool,
               .defaultValue = true},
              interpolationParam()};
  // Appended only after the assignment above, which replaces the whole list.
  for (runtime::ParamSpec& p : outsideRuleParams()) d.params.push_back(std::move(p));
  return registry.registerNode(d, runtime::makeNodeFactory<PerspectiveNode>(d));
}

}  // namespace velto::nodes::detail
