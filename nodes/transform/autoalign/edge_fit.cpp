/*
 * Measures the sides of a rectangle on the full-resolution input. Sides are described in the
 * straightened frame, and brightness is read through the rotation, one profile across the side at
 * a time. The position refinement adds its profiles into one and finds a single peak, while the
 * line fit finds a peak in each profile and fits a line through them. The quad test then judges
 * four such lines together, and the guide lines are drawn through the same rotation onto a canvas.
 * Nothing is kept between calls; a measurement that fails hands back the given position or an
 * invalid fit.
 */
#include "nodes/transform/autoalign/edge_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "nodes/transform/autoalign/analysis.h"
#include "nodes/transform/transform_kit.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The encoded luminance of the input under straightened-frame point (x, y),
// read at the nearest pixel; false when the point lies off the input.
bool sampleLuminance(const DenseImage& image, const RotatedFrame& f, int channels, double x, double y, float& out) {
  // The half moves from a pixel index to its centre before the turn, and the closing 0.5 moves
  // back. Without rotation and with both centres at 50, x = 10 gives u = −39.5 and sx = 10.
  const double u = x + 0.5 - f.frameCenterX;
  const double v = y + 0.5 - f.frameCenterY;
  const double sx = f.sourceCenterX + f.cos * u - f.sin * v - 0.5;
  const double sy = f.sourceCenterY + f.sin * u + f.cos * v - 0.5;
  if (!insideSource(sx, sy, image.width, image.height)) return false;
  // Rounding may not leave the image, since the result indexes the pixel array directly.
  const auto px = std::clamp<std::int64_t>(roundHalfAway(sx), 0, image.width - 1);
  const auto py = std::clamp<std::int64_t>(roundHalfAway(sy), 0, image.height - 1);
  out = encodedLuminance(image.pixels.data() + (py * image.width + px) * image.channels, channels);
  return true;
}

// The profile across a side at one step along it: P[k − i0] for k = i0 … i1
// at (k, t) of a vertical side or (t, k) of a horizontal one; false when any
// sample lies off the input.
bool sampleProfile(const DenseImage& image, const RotatedFrame& f, int channels, bool vertical, std::int64_t i0,
                   std::int64_t i1, std::int64_t t, std::vector<float>& profile) {
  // The buffer is reused from step to step. After a false return it is partly filled, so callers
  // must drop the whole profile.
  profile.resize(static_cast<std::size_t>(i1 - i0 + 1));
  for (std::int64_t k = i0; k <= i1; ++k) {
    const double a = static_cast<double>(k);
    const double b = static_cast<double>(t);
    if (!sampleLuminance(image, f, channels, vertical ? a : b, vertical ? b : a, profile[static_cast<std::size_t>(k - i0)])) {
      return false;
    }
  }
  return true;
}

// The sampling reads through a raw pointer without bounds checks, so both measuring functions call
// this first. The channels used may be fewer than those stored.
bool usable(const DenseImage& image, int channels) {
  return image.width >= 1 && image.height >= 1 && channels >= 1 && channels <= image.channels &&
         image.pixels.size() >= static_cast<std::size_t>(image.width) * image.height * image.channels;
}

// Sides longer than this many pixels are not walked at all: every measure
// here takes a bounded number of steps, and positions stay far from the
// integer range.
constexpr double kMaxCoordinate = 1e9;

// NaN fails these comparisons too, so what passes can be floored and cast to an integer.
bool finiteSide(double pos, double from, double to) {
  return std::fabs(pos) < kMaxCoordinate && std::fabs(from) < kMaxCoordinate && std::fabs(to) < kMaxCoordinate;
}

struct FitPoint {
  double x;
  double y;
  double w;
};

// Takes the principal axis of the weighted scatter about the centroid as the line's direction, so
// steep and flat lines are treated alike. Points along a row give theta = 0, normal (0, 1) and c =
// their mean y. The total weight must be positive, and the normal may point either way.
EdgeLineFit totalLeastSquares(const std::vector<FitPoint>& points) {
  double sw = 0.0, mx = 0.0, my = 0.0;
  for (const FitPoint& p : points) {
    sw += p.w;
    mx += p.w * p.x;
    my += p.w * p.y;
  }
  mx /= sw;
  my /= sw;
  double sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (const FitPoint& p : points) {
    const double dx = p.x - mx;
    const double dy = p.y - my;
    sxx += p.w * dx * dx;
    sxy += p.w * dx * dy;
    syy += p.w * dy * dy;
  }
  const double theta = std::atan2(2.0 * sxy, sxx - syy) / 2.0;
  EdgeLineFit fit;
  fit.valid = true;
  fit.nx = -std::sin(theta);
  fit.ny = std::cos(theta);
  fit.c = fit.nx * mx + fit.ny * my;
  return fit;
}

// The list is taken by value because nth_element reorders it, while the caller still matches
// entries to points by index. It must not be empty; for six values the element at index 3 is
// returned.
double middleElement(std::vector<double> values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

int crossSign(double v) { return v > 1e-6 ? 1 : (v < -1e-6 ? -1 : 0); }

}  // namespace

double refineEdgePosition(const DenseImage& image, const RotatedFrame& frame, int channels, bool vertical, int window,
                          double pos, double from, double to) {
  if (!usable(image, channels) || !finiteSide(pos, from, to)) return pos;
  // The search reaches three windows to each side, at least two pixels. Window 4 and pos 100.3
  // give i0 = 88, i1 = 113 and 26 samples.
  const std::int64_t half = 3LL * window > 2 ? 3LL * window : 2;
  const auto i0 = static_cast<std::int64_t>(std::floor(pos)) - half;
  const auto i1 = static_cast<std::int64_t>(std::ceil(pos)) + half;
  const auto a = static_cast<std::int64_t>(std::floor(from));
  const auto b = static_cast<std::int64_t>(std::ceil(to));
  if (i1 - i0 < 4 || b <= a) return pos;
  // Long sides are thinned out: a span of 300 is read at every pixel, one of 1000 at every second,
  // giving 501 profiles.
  const std::int64_t step = std::max<std::int64_t>((b - a) / 400, 1);
  const auto n = static_cast<std::size_t>(i1 - i0 + 1);
  std::vector<double> sum(n, 0.0);
  std::vector<float> profile;
  std::size_t steps = 0;
  for (std::int64_t t = a; t <= b; t += step) {
    // A profile partly off the input is left out whole. Adding just some of its samples would give
    // the sums unequal counts and fake an edge where they change.
    if (!sampleProfile(image, frame, channels, vertical, i0, i1, t, profile)) continue;
    for (std::size_t k = 0; k < n; ++k) sum[k] += profile[k];
    ++steps;
  }
  if (steps == 0) return pos;
  // Index j stands for position i0 + j.
  std::vector<double> g(n, 0.0);
  // The absolute difference accepts edges of either polarity. The sums need no division by the
  // step count, because only ratios and comparisons of g are used.
  for (std::size_t j = 1; j + 1 < n; ++j) g[j] = std::fabs(sum[j + 1] - sum[j - 1]);
  std::size_t peak = 0;
  double best = 0.0;
  for (std::size_t j = 1; j + 1 < n; ++j) {
    if (g[j] > best) {
      best = g[j];
      peak = j;
    }
  }
  // Index 0 is never a candidate, so it marks a profile with no change at all.
  if (peak == 0) return pos;
  // A second strong response makes the choice doubtful, so pos is kept. With a peak of 10, a 7
  // three places away rejects it, but a 7 right beside it belongs to the same edge.
  for (std::size_t j = 1; j + 1 < n; ++j) {
    const std::size_t apart = j > peak ? j - peak : peak - j;
    if (apart >= 2 && g[j] > 0.6 * g[peak]) return pos;
  }
  double weight = 0.0, moment = 0.0;
  // The centroid of up to five gradients gives the sub-pixel position; the inner min keeps the
  // unsigned subtraction from wrapping. A sharp step between pixels 10 and 11 gives equal
  // gradients at both, so the result is (10.5 + 11.5) / 2 = 11, the border between them.
  for (std::size_t j = std::max<std::size_t>(1, peak - std::min<std::size_t>(peak, 2)); j <= std::min(n - 2, peak + 2); ++j) {
    weight += g[j];
    moment += g[j] * (static_cast<double>(i0 + static_cast<std::int64_t>(j)) + 0.5);
  }
  if (!(weight != 0.0)) return pos;
  const double refined = moment / weight;
  // The search sees three windows, but a move of more than two is refused. The negated test also
  // refuses NaN.
  if (!(std::fabs(refined - pos) <= 2.0 * window)) return pos;
  return refined;
}

void fitEdgeLine(EdgeLineFit& out, const DenseImage& image, const RotatedFrame& frame, int channels, bool vertical,
                 bool wantRising, int window, double pos, double from, double to) {
  // Cleared first, so that every early return leaves an invalid fit.
  out = EdgeLineFit{};
  if (!usable(image, channels) || !finiteSide(pos, from, to)) return;
  // Twice the reach of the position refinement, since a tilted side drifts away from pos towards
  // its ends.
  const std::int64_t half = 6LL * window >= 2 ? 6LL * window : 2;
  const auto i0 = static_cast<std::int64_t>(std::floor(pos)) - half;
  const auto i1 = static_cast<std::int64_t>(std::ceil(pos)) + half;
  if (i1 - i0 < 4) return;
  const auto n = static_cast<std::size_t>(i1 - i0 + 1);
  // A tenth is cut from each end to stay clear of the corners, where the adjoining sides would
  // enter the profile. A side from 100 to 300 is walked from 120 to 280.
  const double margin = (std::ceil(to) - std::floor(from)) * 0.1;
  const auto tStart = static_cast<std::int64_t>(std::floor(std::floor(from) + margin));
  const auto tEnd = static_cast<std::int64_t>(std::ceil(std::ceil(to) - margin));
  if (tEnd <= tStart) return;
  const std::int64_t step = std::max<std::int64_t>((tEnd - tStart) / 200, 1);

  // Smoothing grows with the profile's width within fixed limits. A width of 49 gives sigma 0.735,
  // a radius of 3 and a minimum separation of 1.
  const double sigma = std::clamp(static_cast<double>(i1 - i0) * 0.015, 0.6, 2.5);
  const int r = std::max(static_cast<int>(std::ceil(3.0 * sigma)), 1);
  std::vector<double> w(static_cast<std::size_t>(2 * r + 1));
  double wSum = 0.0;
  for (int j = -r; j <= r; ++j) wSum += w[static_cast<std::size_t>(j + r)] = std::exp(-(j * j) / (2.0 * sigma * sigma));
  // Weights summing to 1 keep the smoothed values on the scale of the samples.
  for (double& v : w) v /= wSum;
  const auto minSeparation = std::max<std::int64_t>(roundHalfAway(2.0 * sigma), 1);

  std::vector<FitPoint> points;
  std::vector<float> p;
  std::vector<double> q(n);
  std::vector<double> d(n, 0.0);  // index j: position i0 + j, set for 1 … n − 2
  const auto last = static_cast<std::ptrdiff_t>(n) - 1;
  for (std::int64_t t = tStart; t <= tEnd; t += step) {
    if (!sampleProfile(image, frame, channels, vertical, i0, i1, t, p)) continue;
    // Beyond the ends the outermost sample is repeated; treating the outside as zero would create
    // a false edge there.
    for (std::ptrdiff_t k = 0; k <= last; ++k) {
      double v = 0.0;
      for (int j = -r; j <= r; ++j) v += p[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(k + j, 0, last))] * w[static_cast<std::size_t>(j + r)];
      q[static_cast<std::size_t>(k)] = v;
    }
    // The sign is flipped for a falling edge, so the wanted polarity is positive in either case
    // and the other one cannot win.
    for (std::size_t k = 1; k + 1 < n; ++k) d[k] = wantRising ? q[k + 1] - q[k - 1] : -(q[k + 1] - q[k - 1]);
    std::size_t peak = 1;
    for (std::size_t k = 2; k + 1 < n; ++k) {
      if (d[k] > d[peak]) peak = k;
    }
    if (!(d[peak] > 0.0)) continue;
    bool ambiguous = false;
    // Here a rival must be a local maximum, so the broad flank of the smoothed peak doesn't count
    // as one. The bounds keep both neighbours within the entries that d has set.
    for (std::size_t k = 2; k + 2 < n && !ambiguous; ++k) {
      const auto apart = static_cast<std::int64_t>(k > peak ? k - peak : peak - k);
      ambiguous = apart > minSeparation && d[k] >= d[k - 1] && d[k] >= d[k + 1] && d[k] > 0.6 * d[peak];
    }
    if (ambiguous) continue;
    double weight = 0.0, moment = 0.0;
    for (std::size_t k = std::max<std::size_t>(peak - std::min<std::size_t>(peak, 2), 1); k <= std::min(peak + 2, n - 2); ++k) {
      // Negative entries belong to the opposite polarity and would push the centroid away from the
      // edge.
      const double v = std::max(d[k], 0.0);
      weight += v;
      moment += v * (static_cast<double>(i0 + static_cast<std::int64_t>(k)) + 0.5);
    }
    if (!(weight > 0.0)) continue;
    const double c = moment / weight;
    if (!(std::fabs(c - pos) <= static_cast<double>(half))) continue;
    const double along = static_cast<double>(t) + 0.5;
    // The peak height is the weight, so steps with strong contrast steer the line more than faint
    // ones.
    points.push_back(vertical ? FitPoint{c, along, d[peak]} : FitPoint{along, c, d[peak]});
  }

  double total = 0.0;
  for (const FitPoint& fp : points) total += fp.w;
  // With fewer than six points the fit stays invalid.
  if (points.size() < 6 || !(total > 0.0)) return;
  const EdgeLineFit fit = totalLeastSquares(points);
  std::vector<double> residuals;
  residuals.reserve(points.size());
  for (const FitPoint& fp : points) residuals.push_back(fit.nx * fp.x + fit.ny * fp.y - fit.c);
  const double med = middleElement(residuals);
  std::vector<double> devs;
  devs.reserve(points.size());
  for (double v : residuals) devs.push_back(std::fabs(v - med));
  const double mad = middleElement(devs);
  out = fit;
  // The cut scales with the median deviation: 0.2 drops points more than 0.7 from the median
  // residual. When the deviation is practically zero, such a cut would discard points over
  // rounding noise, so the first fit stands.
  if (mad > 1e-6) {
    std::vector<FitPoint> kept;
    double keptWeight = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (devs[i] <= 3.5 * mad) {
        kept.push_back(points[i]);
        keptWeight += points[i].w;
      }
    }
    // If too few points survive, the first fit, already stored in out, remains.
    if (kept.size() >= 6 && keptWeight > 0.0) out = totalLeastSquares(kept);
  }
}

bool isPlausibleQuad(const std::array<double, 8>& quad, double px, double py, double maxAngleDeg,
                     const std::array<double, 8>& normals) {
  // Absolute values make the angle independent of which way the normal points. For a vertical
  // line, a normal of (0.995, 0.0998) is about 5.7 degrees off.
  const auto angleOff = [&](int side, bool verticalLine) {
    const double nx = std::fabs(normals[static_cast<std::size_t>(2 * side)]);
    const double ny = std::fabs(normals[static_cast<std::size_t>(2 * side + 1)]);
    return (verticalLine ? std::atan2(ny, nx) : std::atan2(nx, ny)) * 180.0 / kPi;
  };
  // Left and right, then top and bottom.
  for (const auto& [side, verticalLine] : {std::pair{0, true}, std::pair{2, true}, std::pair{1, false}, std::pair{3, false}}) {
    if (!(angleOff(side, verticalLine) <= maxAngleDeg)) return false;
  }
  const auto pt = [&](int i) {
    return std::pair{quad[static_cast<std::size_t>(2 * (i % 4))], quad[static_cast<std::size_t>(2 * (i % 4) + 1)]};
  };
  const auto cross = [](double ax, double ay, double bx, double by) { return ax * by - ay * bx; };
  int convexSign = 0;
  bool anyTurn = false;
  // Going round the corners, every turn must have the same sign. A nearly straight corner counts
  // as neither, but a quad with no turn at all is rejected below.
  for (int i = 0; i < 4; ++i) {
    const auto [x0, y0] = pt(i);
    const auto [x1, y1] = pt(i + 1);
    const auto [x2, y2] = pt(i + 2);
    const int s = crossSign(cross(x1 - x0, y1 - y0, x2 - x1, y2 - y1));
    if (s == 0) continue;
    anyTurn = true;
    if (convexSign != 0 && s != convexSign) return false;
    convexSign = s;
  }
  if (!anyTurn) return false;
  int insideSign = 0;
  // The point must lie on the same side of all four edges; one lying on an edge is not rejected
  // for it.
  for (int i = 0; i < 4; ++i) {
    const auto [x0, y0] = pt(i);
    const auto [x1, y1] = pt(i + 1);
    const int s = crossSign(cross(x1 - x0, y1 - y0, px - x0, py - y0));
    if (s == 0) continue;
    if (insideSign != 0 && s != insideSign) return false;
    insideSign = s;
  }
  return true;
}

void drawGuideLine(const GuideLineContext& g, bool vertical, std::uint32_t rgb, int halfThickness, bool dashed,
                   double position) {
  if (g.canvas == nullptr || g.canvas->size() < static_cast<std::size_t>(g.canvasWidth) * g.canvasHeight) return;
  // One point on the line is enough, with the working frame's middle as its other coordinate.
  const double x = vertical ? position + 0.5 : g.RW / 2.0;
  const double y = vertical ? g.RH / 2.0 : position + 0.5;
  const double dx = x - g.RW / 2.0;
  const double dy = y - g.RH / 2.0;
  // Through the plane into input pixels about the input's centre, then turned back by the same
  // angle. The line therefore stays parallel to an axis and is described by one constant. Without
  // rotation, with RW = planeW = 200, factor 4 and W = FW = 800, position 49 gives 198.
  const double X = (g.cos * dx - g.sin * dy + g.planeW / 2.0) * g.factor - g.W / 2.0;
  const double Y = (g.sin * dx + g.cos * dy + g.planeH / 2.0) * g.factor - g.H / 2.0;
  const double constant = vertical ? g.cos * X + g.sin * Y + g.FW / 2.0 : g.cos * Y - g.sin * X + g.FH / 2.0;
  if (!(std::fabs(constant) < kMaxCoordinate)) return;
  const double length = vertical ? g.lengths[1] : g.lengths[0];
  // Dash and gap are equally long: 10 pixels for a length of 900, and never below 4.
  const double dash = std::max(length / 90.0, 4.0);
  const RotatedFrame& m = g.mapping;
  const std::uint32_t colour = rgb | 0xFF000000u;
  // Half-pixel steps leave no holes in a turned line, at the cost of painting some pixels
  // repeatedly.
  for (double t = 0.0; t <= length; t += 0.5) {
    if (dashed && std::fmod(t, 2.0 * dash) >= dash) continue;
    const double px = vertical ? constant : t;
    const double py = vertical ? t : constant;
    const double u = px - m.frameCenterX;
    const double v = py - m.frameCenterY;
    const std::int64_t column = roundHalfAway(m.sourceCenterX + m.cos * u - m.sin * v - 0.5);
    const std::int64_t row = roundHalfAway(m.sourceCenterY + m.sin * u + m.cos * v - 0.5);
    // A half thickness of 1 paints 3 × 3 pixels. Each pixel is tested on its own, so a line
    // running off the canvas is clipped.
    for (std::int64_t j = -halfThickness; j <= halfThickness; ++j) {
      for (std::int64_t i = -halfThickness; i <= halfThickness; ++i) {
        const std::int64_t cx = column + i;
        const std::int64_t cy = row + j;
        if (cx >= 0 && cx < g.canvasWidth && cy >= 0 && cy < g.canvasHeight) {
          (*g.canvas)[static_cast<std::size_t>(cy * g.canvasWidth + cx)] = colour;
        }
      }
    }
  }
}

}  // namespace velto::nodes::detail
