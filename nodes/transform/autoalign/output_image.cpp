/*
 * Renders the aligned output by mapping each output pixel back to a source position and sampling
 * the dense copy there. Two paths share the same rotation: the perspective path first goes through
 * an inverse homography from the upright rectangle to the quad, while the plain path only shifts
 * by the window's origin. Both size and allocate the output first and return early, without
 * warping, if that fails.
 */
#include "nodes/transform/autoalign/output_image.h"

#include <algorithm>
#include <cmath>

#include "nodes/transform/geometry.h"
#include "nodes/transform/transform_kit.h"

namespace velto::nodes::detail {

StraightenedWindow straightenedWindow(long long mode, const FrameFindings& f, const WorkingFrame& frame,
                                      double marginPx) {
  if (mode == 1) return {0, 0, frame.FW, frame.FH};
  // The size is the difference of two rounded edges, so both borders fall on whole pixels: minX
  // 10.4, maxX 50.4 and margin 2 give origin 8 and width 52 − 8 = 44. A negative margin may cross
  // the edges, hence the floor of 1.
  const std::int64_t ox = roundHalfAway(f.minX - marginPx);
  const std::int64_t oy = roundHalfAway(f.minY - marginPx);
  return {ox, oy, std::max<std::int64_t>(1, roundHalfAway(f.maxX + marginPx) - ox),
          std::max<std::int64_t>(1, roundHalfAway(f.maxY + marginPx) - oy)};
}

std::array<std::int64_t, 2> perspectiveQuadSize(const std::array<double, 8>& q, const AspectSpec& aspect) {
  const auto length = [&](int a, int b) { return std::hypot(q[2 * b] - q[2 * a], q[2 * b + 1] - q[2 * a + 1]); };
  // Opposite edges are averaged, as perspective makes them differ in length.
  double wq = (length(0, 1) + length(3, 2)) / 2.0;
  double hq = (length(0, 3) + length(1, 2)) / 2.0;
  if (aspect.enabled) {
    const double area = wq * hq;
    // The product of the two sizes stays the same while their quotient becomes the ratio: 200 ×
    // 200 at ratio 4 turns into 400 × 100.
    wq = std::sqrt(std::max(1.0, area * aspect.ratio));
    hq = std::sqrt(std::max(1.0, area / aspect.ratio));
  }
  return {std::max<std::int64_t>(1, roundHalfAway(wq)), std::max<std::int64_t>(1, roundHalfAway(hq))};
}

std::optional<core::ImageBuffer> alignedImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                              const core::ImageBuffer& input, const DenseImage& dense, long long mode,
                                              const FrameFindings& findings, const WorkingFrame& frame,
                                              const AspectSpec& aspect, double marginPx, long long interpolation) {
  const OutsideRule zeros = outsideRule(kEdgeTransparent, {}, dense.channels);
  const int sampler = samplerInterpolation(interpolation);
  const double halfFW = frame.FW / 2.0;
  const double halfFH = frame.FH / 2.0;
  const double halfW = frame.W / 2.0;
  const double halfH = frame.H / 2.0;
  const double c = frame.cos;
  const double s = frame.sin;
  // Output-pixel positions relative to the straightened frame's centre, on
  // to the source.
  const auto toSource = [=](double X, double Y, double& sx, double& sy) {
    // Rotates about the centre; the −0.5 turns a position measured from the image's corner into a
    // pixel index, whose centre lies at half a pixel.
    sx = halfW + c * X - s * Y - 0.5;
    sy = halfH + s * X + c * Y - 0.5;
  };
  // Widened or cut frames are sized from the straightened frame; keep the
  // dense copy and the other two images of the node within one image's budget.
  const std::uint64_t working = sampleSum(denseSamples(input), sampleSum(denseSamples(input), denseSamples(input)));

  // Mode 3 without a valid quad falls through to the straightened window below.
  if (mode == 3 && findings.quadValid) {
    const auto [qW, qH] = perspectiveQuadSize(findings.quad, aspect);
    const std::int64_t e = roundHalfAway(marginPx);
    std::optional<core::ImageBuffer> out =
        makeTransformOutput(ctx, descriptor, input, std::max<std::int64_t>(1, qW + 2 * e),
                            std::max<std::int64_t>(1, qH + 2 * e), working, core::TileFill::ForOverwrite);
    if (!out) return out;
    const Homography inverse = invertHomography(quadToQuadHomography(findings.quad, rectangleQuad(double(qW), double(qH))));
    // Moves the rectangle's origin past the margin and onto pixel centres: with e = 10, output
    // pixel 10 maps to 0.5, the centre of the rectangle's first pixel.
    const double shift = 0.5 - static_cast<double>(e);
    warpImage(ctx, *out, dense, sampler, zeros, [&](int x, int y, double& sx, double& sy) {
      const MappedPoint p = mapThroughHomography(inverse, x + shift, y + shift);
      // The homography yields straightened-frame coordinates from the corner, whereas toSource
      // expects them from the centre.
      toSource(p.x - halfFW, p.y - halfFH, sx, sy);
      return true;
    });
    return out;
  }

  const StraightenedWindow win = straightenedWindow(mode, findings, frame, marginPx);
  std::optional<core::ImageBuffer> out = makeTransformOutput(ctx, descriptor, input, win.width, win.height, working,
                                                             core::TileFill::ForOverwrite);
  if (!out) return out;
  // The centre of the first output column, relative to the frame's centre: origin 10 in a frame
  // 100 wide gives −39.5. In mode 1 without rotation the terms cancel and sx equals x, so pixels
  // land exactly on source pixels.
  const double x0 = static_cast<double>(win.ox) + 0.5 - halfFW;
  const double y0 = static_cast<double>(win.oy) + 0.5 - halfFH;
  warpImage(ctx, *out, dense, sampler, zeros, [&](int x, int y, double& sx, double& sy) {
    toSource(x + x0, y + y0, sx, sy);
    return true;
  });
  return out;
}

}  // namespace velto::nodes::detail
