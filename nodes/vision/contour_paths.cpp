/*
 * Turns detected contours into path text of limited length and into a stroked coverage image.
 * Contours pass through the length filter first, then through the fitting, which simplifies them
 * with growing tolerances and rebuilds the text until it is short enough. The contours that
 * survive the fitting are also what the stroking expects, so text and drawing show the same
 * shapes. The functions share no state; the caller must pass the same aspect factors throughout so
 * that lengths and tolerances keep one unit.
 */
#include "nodes/vision/contour_paths.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vision/contours.h"

namespace velto::nodes::detail {

std::vector<Contour> keepLongContours(const std::vector<Contour>& contours, double minLength, double ax, double ay) {
  const double least = std::fmax(minLength, 0.0);
  std::vector<Contour> kept;
  for (const Contour& c : contours) {
    if (c.size() / 2 < 3) continue;
    const double length = vision::contourPerimeter(c, ax, ay);
    // The negated comparison is what rejects a NaN length, since any comparison with NaN is false.
    if (!(length >= least)) continue;
    kept.push_back(c);
  }
  return kept;
}

// For 0.002 the list is 0.002, 0.0032, 0.00512, 0.008192, 0.0131072, 0.02. The cap makes the last
// entry equal the limit exactly, which ends the loop; a start of 0.02 or more gives a single
// entry.
std::vector<double> simplifyTolerances(double simplify) {
  const double e0 = std::fmax(simplify, 0.0);
  const double limit = std::max(e0, 0.02);
  std::vector<double> list{e0};
  while (list.back() < limit) {
    const double last = list.back();
    list.push_back(std::min(last > 0.0 ? 1.6 * last : 0.0005, limit));
  }
  return list;
}

// Needs at least one point; fitContourPath calls it with four or more.
Contour simplifyClosedContour(const Contour& contour, double tolerance, double ax, double ay) {
  const std::size_t n = contour.size() / 2;
  std::vector<double> xs(n + 1);
  std::vector<double> ys(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = ax * contour[2 * i];
    ys[i] = ay * contour[2 * i + 1];
  }
  // Repeating the first point at index n makes the closing edge part of an ordinary open chain.
  xs[n] = xs[0];
  ys[n] = ys[0];
  // Douglas-Peucker needs two distinct ends, so the ring is cut at point 0 and the point farthest
  // from it. Both are always kept.
  std::size_t split = 1;
  double farthest = -1.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double d = std::hypot(xs[i] - xs[0], ys[i] - ys[0]);
    if (d > farthest) {
      farthest = d;
      split = i;
    }
  }
  std::vector<char> keep(n + 1, 0);
  keep[0] = keep[split] = keep[n] = 1;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, split}, {split, n}};
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (b <= a + 1) continue;
    const double dx = xs[b] - xs[a];
    const double dy = ys[b] - ys[a];
    const double len2 = dx * dx + dy * dy;
    const double len = std::sqrt(len2);
    std::size_t best = a + 1;
    double bestDistance = -1.0;
    for (std::size_t i = a + 1; i < b; ++i) {
      // The distance to the line through a and b is the cross product over the chord length; for a
      // chord from (0, 0) to (1, 0) the point (0.5, 0.1) gives 0.1. If the ends coincide there is
      // no line, and the distance to a is used to avoid dividing by zero.
      const double d = len2 < 1e-18 ? std::hypot(xs[i] - xs[a], ys[i] - ys[a])
                                    : std::fabs(dy * (xs[i] - xs[a]) - dx * (ys[i] - ys[a])) / len;
      if (d > bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    if (bestDistance > tolerance) {
      keep[best] = 1;
      stack.emplace_back(a, best);
      stack.emplace_back(best, b);
    }
  }
  Contour out;
  // Stops before n so that the repeated first point is not written twice. The output takes the
  // original coordinates, without the aspect factors.
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    out.push_back(contour[2 * i]);
    out.push_back(contour[2 * i + 1]);
  }
  return out;
}

std::string buildContourPathData(const Contour* first, const Contour* last) {
  std::string path;
  for (const Contour* c = first; c != last; ++c) {
    const std::size_t n = c->size() / 2;
    if (n < 2) continue;
    if (!path.empty()) path.push_back(' ');
    for (std::size_t i = 0; i < n; ++i) {
      path.append(i == 0 ? "M " : " L ");
      vision::appendPathNumber(path, (*c)[2 * i]);
      path.push_back(' ');
      vision::appendPathNumber(path, (*c)[2 * i + 1]);
    }
    path.append(" Z");
  }
  return path;
}

FittedContours fitContourPath(const std::vector<Contour>& kept, double simplify, std::size_t maxChars, double ax,
                              double ay) {
  FittedContours fitted;
  for (const double tolerance : simplifyTolerances(simplify)) {
    fitted.contours.clear();
    for (const Contour& c : kept) {
      Contour s = tolerance > 0.0 && c.size() / 2 >= 4 ? simplifyClosedContour(c, tolerance, ax, ay) : c;
      // Simplifying can leave just the two fixed points; such a contour encloses nothing and is
      // dropped.
      if (s.size() / 2 >= 3) fitted.contours.push_back(std::move(s));
    }
    fitted.path = buildContourPathData(fitted.contours.data(), fitted.contours.data() + fitted.contours.size());
    if (fitted.path.size() <= maxChars) return fitted;
    fitted.reduced = true;
  }
  // Even the coarsest tolerance is too long: the longest contours that fit.
  std::vector<std::size_t> order(fitted.contours.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), vision::perimeterGreater{&fitted.contours, ax, ay});
  std::vector<Contour> selection;
  std::size_t total = 0;
  for (const std::size_t i : order) {
    const std::size_t p = buildContourPathData(&fitted.contours[i], &fitted.contours[i] + 1).size();
    // Every contour is charged one separator, even the first, so two texts of 49 bytes count as
    // 100 though the joined path has 99. A contour that does not fit is passed over, and a shorter
    // one later may still be taken.
    if (total + 1 + p <= maxChars) {
      selection.push_back(fitted.contours[i]);
      total += 1 + p;
    }
  }
  fitted.contours = std::move(selection);
  fitted.path = buildContourPathData(fitted.contours.data(), fitted.contours.data() + fitted.contours.size());
  return fitted;
}

std::vector<float> strokeContours(const std::vector<Contour>& contours, int width, int height, double strokeWidth) {
  std::vector<float> coverage(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
  const double r = std::fmax(strokeWidth / 2.0, 0.05);
  const double maxX = width - 1;
  const double maxY = height - 1;
  for (const Contour& c : contours) {
    const std::size_t n = c.size() / 2;
    if (n < 2) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = (i + 1) % n;
      const float px = c[2 * i] * static_cast<float>(width);
      const float py = c[2 * i + 1] * static_cast<float>(height);
      const float qx = c[2 * j] * static_cast<float>(width);
      const float qy = c[2 * j + 1] * static_cast<float>(height);
      // The box in double and clamped before the integer conversion, so a
      // huge stroke or a stray point cannot overflow it.
      const double x0 = std::fmax(std::floor(std::min(px, qx) - r - 1.0), 0.0);
      const double x1 = std::fmin(std::ceil(std::max(px, qx) + r + 1.0), maxX);
      const double y0 = std::fmax(std::floor(std::min(py, qy) - r - 1.0), 0.0);
      const double y1 = std::fmin(std::ceil(std::max(py, qy) + r + 1.0), maxY);
      // A segment whose box lies wholly outside the image is skipped.
      if (!(x0 <= x1) || !(y0 <= y1)) continue;
      const double ex = static_cast<double>(qx) - px;
      const double ey = static_cast<double>(qy) - py;
      const double len2 = ex * ex + ey * ey;
      for (int row = static_cast<int>(y0); row <= static_cast<int>(y1); ++row) {
        float* line = coverage.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
        const double cy = row + 0.5;
        for (int col = static_cast<int>(x0); col <= static_cast<int>(x1); ++col) {
          const double cx = col + 0.5;
          double d;
          if (len2 < 1e-12) {
            d = std::hypot(cx - px, cy - py);
          } else {
            // The projection is clamped to the segment, which gives round ends and joins.
            const double t = std::clamp(((cx - px) * ex + (cy - py) * ey) / len2, 0.0, 1.0);
            d = std::hypot(cx - (px + t * ex), cy - (py + t * ey));
          }
          // With a width of 2, r is 1: coverage is full up to distance 0.5, half at 1 and zero
          // from 1.5, inside the box's margin of r + 1.
          const auto k = static_cast<float>(std::clamp(r + 0.5 - d, 0.0, 1.0));
          if (k > line[col]) line[col] = k;
        }
      }
    }
  }
  return coverage;
}

}  // namespace velto::nodes::detail
