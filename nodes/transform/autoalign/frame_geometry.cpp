/*
 * Finds the frame on the small analysis plane and carries it to the full-size input. The plane's
 * edge points are turned into the working frame, and brightness profiles and a surround sampler
 * are prepared by looking back from that frame into the plane. The rectangle search uses all of
 * these; its result is scaled into the straightened frame and, depending on the settings, refined
 * and fitted as a quad. The working frame must be built first, because every mapping takes its
 * sizes and angle from it. Later stages can fail without undoing earlier ones.
 */
#include "nodes/transform/autoalign/frame_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "nodes/transform/transform_kit.h"

namespace velto::nodes::detail {

namespace {

// The element at n/2 after a partial sort (the upper middle for even n).
double upperMedian(std::vector<float>& values) {
  // This reorders the caller's list and needs at least one value; both callers test for an empty
  // list first.
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// The extent of an a × b rectangle turned by the angle; swapping cosine and sine gives the other
// side. At 30 degrees, 200 × 100 becomes 223 × 187. The minimum of 1 avoids an empty frame.
int turnedSide(double a, double b, double c, double s) {
  return static_cast<int>(std::clamp<std::int64_t>(roundHalfAway(a * std::fabs(c) + b * std::fabs(s)), 1, 0x7fffffff));
}

// Where two lines a·x + b·y = d meet; false when they are (nearly) parallel.
bool intersect(const EdgeLineFit& p, const EdgeLineFit& q, double& x, double& y) {
  // For unit normals the determinant is the sine of the angle between the lines, so the limit
  // below does not depend on image size. The sign of either normal has no effect on the point.
  const double det = p.nx * q.ny - p.ny * q.nx;
  if (!(std::fabs(det) >= 1e-9)) return false;
  x = (p.c * q.ny - p.ny * q.c) / det;
  y = (p.nx * q.c - p.c * q.nx) / det;
  return true;
}

}  // namespace

std::array<std::int64_t, 2> WorkingFrame::planePixel(double x, double y) const {
  const double dX = x + 0.5 - RW / 2.0;
  const double dY = y + 0.5 - RH / 2.0;
  // Flooring comes before the range test, so −0.2 becomes −1 and is off the plane; a plain cast
  // would have turned it into pixel 0.
  const double px = std::floor(planeW / 2.0 + cos * dX - sin * dY);
  const double py = std::floor(planeH / 2.0 + sin * dX + cos * dY);
  // Anything off the plane is reported as −1; callers skip it.
  const auto index = [](double v, int size) { return v >= 0.0 && v < size ? static_cast<std::int64_t>(v) : -1; };
  return {index(px, planeW), index(py, planeH)};
}

std::array<double, 2> WorkingFrame::sourceOf(double x, double y) const {
  // No half is added here, unlike in planePixel: the point is a continuous position, with pixel k
  // covering k to k + 1. Without rotation, x = 0 gives −0.5, the outer border of the first pixel.
  const double u = x - FW / 2.0;
  const double v = y - FH / 2.0;
  return {W / 2.0 + cos * u - sin * v - 0.5, H / 2.0 + sin * u + cos * v - 0.5};
}

WorkingFrame makeWorkingFrame(const AnalysisPlane& plane, int W, int H, double theta) {
  WorkingFrame f;
  f.cos = std::cos(theta);
  f.sin = std::sin(theta);
  f.planeW = plane.width;
  f.planeH = plane.height;
  f.factor = std::max(plane.factor, 1);
  f.RW = turnedSide(plane.width, plane.height, f.cos, f.sin);
  f.RH = turnedSide(plane.width, plane.height, f.sin, f.cos);
  f.W = W;
  f.H = H;
  f.FW = turnedSide(W, H, f.cos, f.sin);
  f.FH = turnedSide(W, H, f.sin, f.cos);
  return f;
}

std::vector<FrameEdgePoint> toWorkingFrame(const std::vector<FrameEdgePoint>& points, const WorkingFrame& f) {
  std::vector<FrameEdgePoint> out;
  out.reserve(points.size());
  const double c = f.cos;
  const double s = f.sin;
  for (const FrameEdgePoint& p : points) {
    // The inverse of the turn in planePixel. Gradients are turned but not shifted, and their
    // magnitude is unaffected. At 90 degrees a gradient of (1, 0) becomes (0, −1).
    const double dx = p.x + 0.5 - f.planeW / 2.0;
    const double dy = p.y + 0.5 - f.planeH / 2.0;
    out.push_back({static_cast<float>(f.RW / 2.0 + c * dx + s * dy - 0.5),
                   static_cast<float>(f.RH / 2.0 - s * dx + c * dy - 0.5), static_cast<float>(c * p.gx + s * p.gy),
                   static_cast<float>(c * p.gy - s * p.gx), p.magnitude});
  }
  return out;
}

BrightnessRange brightnessRange(const AnalysisPlane& plane) {
  std::vector<float> v;
  for (std::size_t i = 0; i < plane.values.size(); i += 7) {
    if (plane.values[i] < 0.99f) v.push_back(plane.values[i]);
  }
  // The limit is about a tenth of the values looked at: of 70000 values 10000 are read, and fewer
  // than 1000 below 0.99 switch to using them all.
  if (v.size() < plane.values.size() / 70) {
    v.clear();
    for (std::size_t i = 0; i < plane.values.size(); i += 7) v.push_back(plane.values[i]);
  }
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v[5 * n / 100], v[95 * n / 100]};
}

FrameProfiles frameProfiles(const AnalysisPlane& plane, const WorkingFrame& frame, const BrightnessRange& range) {
  FrameProfiles out;
  // A plane of uniform brightness has no range, and the floor keeps the division below finite.
  const double span = std::max(range.hi - range.lo, 1e-6);
  std::vector<float> values;
  // The profile entry of one working line: its samples from `from` up to
  // (not including) `to` across it.
  const auto entry = [&](bool column, int line, int from, int to) {
    values.clear();
    for (int k = from; k < to; ++k) {
      const auto [px, py] = column ? frame.planePixel(line, k) : frame.planePixel(k, line);
      if (px < 0 || py < 0) continue;
      const float v = plane.values[static_cast<std::size_t>(py) * plane.width + static_cast<std::size_t>(px)];
      // Negative plane values are left out of the median.
      if (v >= 0.0f) values.push_back(v);
    }
    // Results may fall below 0 or above 1, because the range ends are percentiles and not the
    // extremes.
    return values.empty() ? 0.5 : (upperMedian(values) - range.lo) / span;
  };
  out.columns.resize(static_cast<std::size_t>(frame.RW));
  // For a height of 100, rows 25 to 74 are read, which keeps the frame's outer quarters out of the
  // profile.
  for (int x = 0; x < frame.RW; ++x) out.columns[static_cast<std::size_t>(x)] = entry(true, x, frame.RH / 4, frame.RH - frame.RH / 4);
  out.rows.resize(static_cast<std::size_t>(frame.RH));
  for (int y = 0; y < frame.RH; ++y) out.rows[static_cast<std::size_t>(y)] = entry(false, y, frame.RW / 4, frame.RW - frame.RW / 4);
  return out;
}

double SurroundBand::operator()(bool vertical, int base, int dir, int from, int to) const {
  // A long side is thinned: 901 positions are read at every third one.
  const std::int64_t step = std::max<std::int64_t>(1, (static_cast<std::int64_t>(to) - from + 1) / 300);
  std::vector<float> values;
  for (int k = gapPx; k < gapPx + bandPx; ++k) {
    const std::int64_t line = base + static_cast<std::int64_t>(k) * dir;
    for (std::int64_t t = from; t <= to; t += step) {
      const auto [px, py] = vertical ? frame.planePixel(double(line), double(t)) : frame.planePixel(double(t), double(line));
      if (px < 0 || py < 0) continue;
      values.push_back(plane->values[static_cast<std::size_t>(py) * plane->width + static_cast<std::size_t>(px)]);
    }
  }
  return values.empty() ? (range.lo + range.hi) / 2.0 : upperMedian(values);
}

FrameFindings findFrame(const FrameSearchSettings& settings, const AnalysisPlane& plane,
                        const std::vector<FrameEdgePoint>& planePoints, const WorkingFrame& frame,
                        const DenseImage& input) {
  const BrightnessRange range = brightnessRange(plane);
  const FrameProfiles profiles = frameProfiles(plane, frame, range);
  // Gap and band settings are fractions of the shorter side. With M = 1000, 0.005 means 5 pixels;
  // with M = 400 the gap is 2, while the band stays at its minimum of 3.
  const double M = std::min(frame.RW, frame.RH);

  FrameSearchInputs inputs;
  inputs.points = toWorkingFrame(planePoints, frame);
  SurroundBand band{&plane, frame, 0, 3, range};
  band.gapPx = static_cast<int>(std::clamp<std::int64_t>(roundHalfAway(settings.surroundGap * M), 0, 1 << 20));
  band.bandPx = static_cast<int>(std::clamp<std::int64_t>(roundHalfAway(settings.surroundBand * M), 3, 1 << 20));
  inputs.surround = {range.lo, settings.surroundThreshold, range.hi, band};
  inputs.size = {frame.RW, frame.RH};
  inputs.minLength = settings.minLength;
  inputs.aspect = settings.aspect;
  inputs.sizeRange = settings.sizeRange;
  inputs.completeSides = settings.completeSides;
  // These are pointers to the local profiles, which must outlive both searches below.
  inputs.gap = {&profiles.columns, &profiles.rows, settings.minGap * M, settings.bandTolerance};
  inputs.perpendicularity = settings.perpendicularity;
  inputs.maxCandidates = std::max<std::size_t>(settings.maxCandidates, 1);

  FrameFindings f;
  // Darker content is tried first unless lighter is demanded.
  f.darker = settings.polarity != 2;
  findFrameRectangle(f.result, inputs, f.darker, f.sides);
  // A negative score means no rectangle. Only when neither polarity is prescribed does the lighter
  // search follow, with its own candidate lists so that the two passes don't mix.
  if (settings.polarity != 1 && settings.polarity != 2 && f.result.score < 0.0) {
    f.darker = false;
    FrameSideCandidates fresh;
    findFrameRectangle(f.result, inputs, false, fresh);
    f.sides = std::move(fresh);
  }
  const FrameSearchResult& r = f.result;
  // Besides the score, the sides must be in order and not negative, so the later steps get a
  // rectangle with an area.
  f.found = r.score >= 0.0 && r.left >= 0.0 && r.top >= 0.0 && r.right > r.left && r.bottom > r.top;
  if (!f.found) {
    f.maxX = frame.FW;
    f.maxY = frame.FH;
    return f;
  }

  // The two corners through the plane and the input into the straightened frame.
  const double c = frame.cos;
  const double s = frame.sin;
  // Both frames are turned by the same angle, so the rectangle stays parallel to the axes and two
  // opposite corners describe it. Without rotation, with RW = planeW = 100, factor 8 and W = FW =
  // 800, left = 24 gives 24.5 · 8 = 196.
  const auto straightened = [&](double a, double b) {
    const double dX = a + 0.5 - frame.RW / 2.0;
    const double dY = b + 0.5 - frame.RH / 2.0;
    const double px = (c * dX - s * dY + frame.planeW / 2.0) * frame.factor - frame.W / 2.0;
    const double py = (s * dX + c * dY + frame.planeH / 2.0) * frame.factor - frame.H / 2.0;
    return std::array<double, 2>{c * px + s * py + frame.FW / 2.0, c * py - s * px + frame.FH / 2.0};
  };
  const auto p = straightened(r.left, r.top);
  const auto q = straightened(r.right, r.bottom);
  f.minX = std::min(p[0], q[0]);
  f.maxX = std::max(p[0], q[0]);
  f.minY = std::min(p[1], q[1]);
  f.maxY = std::max(p[1], q[1]);

  const RotatedFrame rotated = frame.rotated();
  const int C = input.channels;
  // One plane pixel covers this many input pixels, so the factor is the natural reach for the
  // full-resolution search.
  const int window = frame.factor;
  if (settings.refineEdges) {
    // All four sides are measured against the unrefined rectangle, so no result depends on the
    // order of the calls.
    const double left = refineEdgePosition(input, rotated, C, true, window, f.minX, f.minY, f.maxY);
    const double top = refineEdgePosition(input, rotated, C, false, window, f.minY, f.minX, f.maxX);
    const double right = refineEdgePosition(input, rotated, C, true, window, f.maxX, f.minY, f.maxY);
    const double bottom = refineEdgePosition(input, rotated, C, false, window, f.maxY, f.minX, f.maxX);
    // The refined sides are taken together or not at all; sides that cross or nearly touch leave
    // the coarse rectangle in place.
    if (right > left + 1.0 && bottom > top + 1.0) {
      f.minX = left;
      f.minY = top;
      f.maxX = right;
      f.maxY = bottom;
    }
  }

  if (settings.mode == 3) {
    EdgeLineFit left, right, top, bottom;
    // Brightness is followed towards larger x or y. Darker content falls at its left and top sides
    // and rises at its right and bottom ones; lighter content does the reverse.
    fitEdgeLine(left, input, rotated, C, true, !f.darker, window, f.minX, f.minY, f.maxY);
    fitEdgeLine(right, input, rotated, C, true, f.darker, window, f.maxX, f.minY, f.maxY);
    fitEdgeLine(top, input, rotated, C, false, !f.darker, window, f.minY, f.minX, f.maxX);
    fitEdgeLine(bottom, input, rotated, C, false, f.darker, window, f.maxY, f.minX, f.maxX);
    // Giving up here or below still returns the found rectangle, with quadValid false.
    if (!left.valid || !right.valid || !top.valid || !bottom.valid) return f;
    std::array<double, 8> quad{};
    if (!intersect(left, top, quad[0], quad[1]) || !intersect(right, top, quad[2], quad[3]) ||
        !intersect(right, bottom, quad[4], quad[5]) || !intersect(left, bottom, quad[6], quad[7])) {
      return f;
    }
    // The order left, top, right, bottom is what isPlausibleQuad indexes by side; a different
    // order would test lines against the wrong axis.
    const std::array<double, 8> normals{left.nx, left.ny, top.nx, top.ny, right.nx, right.ny, bottom.nx, bottom.ny};
    if (!isPlausibleQuad(quad, (f.minX + f.maxX) / 2.0, (f.minY + f.maxY) / 2.0, settings.perspectiveMax, normals)) {
      return f;
    }
    f.quad = quad;
    f.quadValid = true;
  }
  return f;
}

}  // namespace velto::nodes::detail
