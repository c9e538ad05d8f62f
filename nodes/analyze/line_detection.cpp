/*
 * Finds straight lines in an image by first reducing it to a byte mask and then fitting segments
 * to the set pixels. The mask comes from a hue test with a local brightness floor, from the thin
 * bright structures that a 5 x 5 opening removes, or from a plain threshold. For detection the
 * pixels vote in a Hough accumulator; each pass takes the strongest cell, fits the pixels near it,
 * tests the fit and clears the votes around it. Overloads with a context hand the divisible steps
 * to its workers, the others run the same code on the calling thread. A fixed seed and integer
 * counts keep the outcome independent of how the work is divided.
 */
#include "nodes/analyze/line_detection.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/fresh_vector.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "core/scratch_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

namespace {

// ---- Mask building -----------------------------------------------------------

struct Hsv {
  double h = 0.0;
  float s = 0.0f;
  float v = 0.0f;
};

// HSV of linear components: V the largest, S = delta / V, H in degrees [0, 360)
// with ties going to red, then green. Non-finite components give NaN parts,
// which fail every test of the colour mode.
inline Hsv hsvOf(float r, float g, float b) {
  Hsv out;
  out.v = std::max(std::max(r, g), b);
  const float min = std::min(std::min(r, g), b);
  const float delta = out.v - min;
  out.s = out.v > 1e-8f ? delta / out.v : 0.0f;
  // Greys leave here with hue 0, the same as pure red, so in the colour mode it is the saturation
  // test that separates them from a red target. The return also avoids dividing by a vanishing
  // delta.
  if (!(delta > 1e-8f)) return out;
  const double d = delta;
  double h = 0.0;
  if (out.v == r) {
    h = 60.0 * std::fmod((static_cast<double>(g) - static_cast<double>(b)) / d, 6.0);
  } else if (out.v == g) {
    h = 60.0 * ((static_cast<double>(b) - static_cast<double>(r)) / d + 2.0);
  } else {
    h = 60.0 * ((static_cast<double>(r) - static_cast<double>(g)) / d + 4.0);
  }
  // The red sector is negative when blue exceeds green: (1, 0, 1) ties to red and gives -60, which
  // becomes 300.
  if (h < 0.0) h += 360.0;
  out.h = h;
  return out;
}

// Components of pixel i of a plane: with one channel all three are value 0,
// with two channels blue repeats value 0.
inline void pixelRgb(float const* p, int channels, float& r, float& g, float& b) {
  r = p[0];
  g = channels >= 2 ? p[1] : r;
  b = channels >= 3 ? p[2] : r;
}

// Marks pixels whose hue is near the target, whose saturation is high enough and whose brightness
// reaches a multiple of the median of their grid cell. The local median lets one setting work in
// dark and bright regions alike.
std::vector<std::uint8_t> colorMask(std::vector<float> const& plane, int width, int height, int channels,
                                    LineMaskParams const& params) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t n = w * static_cast<std::size_t>(height);
  const auto stride = static_cast<std::size_t>(channels);
  // The brightness plane, NaN counted as 0 so every cell median is well ordered.
  std::vector<float> value(n);
  for (std::size_t i = 0; i < n; ++i) {
    float r, g, b;
    pixelRgb(plane.data() + i * stride, channels, r, g, b);
    const float v = std::max(std::max(r, g), b);
    value[i] = std::isnan(v) ? 0.0f : v;
  }

  // Cells measure 2 % of the longer side, at least 4 pixels. For 1920 x 1080 that is 38 pixels,
  // giving 51 x 29 cells, the last column being 20 pixels wide.
  int cell = static_cast<int>(std::round(static_cast<double>(std::max(width, height)) * 0.02));
  if (cell < 4) cell = 4;
  const int cellsX = std::max(1, (width + cell - 1) / cell);
  const int cellsY = std::max(1, (height + cell - 1) / cell);
  std::vector<float> medians(static_cast<std::size_t>(cellsX) * static_cast<std::size_t>(cellsY), 0.0f);
  std::vector<float> scratch;
  scratch.reserve(static_cast<std::size_t>(cell) * static_cast<std::size_t>(cell));
  for (int cy = 0; cy < cellsY; ++cy) {
    const int y1 = std::min((cy + 1) * cell, height);
    for (int cx = 0; cx < cellsX; ++cx) {
      const int x1 = std::min((cx + 1) * cell, width);
      scratch.clear();
      for (int y = cy * cell; y < y1; ++y) {
        float const* row = value.data() + static_cast<std::size_t>(y) * w;
        scratch.insert(scratch.end(), row + cx * cell, row + x1);
      }
      if (scratch.empty()) continue;
      // For an even number of values this is the upper of the two middle ones; nth_element orders
      // no more than is needed to place it.
      const auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
      std::nth_element(scratch.begin(), mid, scratch.end());
      medians[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cellsX) + static_cast<std::size_t>(cx)] = *mid;
    }
  }

  // Only the hue of the target colour matters; its brightness and saturation are not compared. A
  // grey target counts as hue 0.
  const double targetHue = hsvOf(params.r, params.g, params.b).h;
  std::vector<std::uint8_t> mask(n, 0);
  for (int y = 0; y < height; ++y) {
    const std::size_t cellRow = static_cast<std::size_t>(std::min(y / cell, cellsY - 1)) * static_cast<std::size_t>(cellsX);
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
      float r, g, b;
      pixelRgb(plane.data() + i * stride, channels, r, g, b);
      const Hsv hsv = hsvOf(r, g, b);
      double dh = std::fabs(hsv.h - targetHue);
      if (dh > 180.0) dh = 360.0 - dh;
      const float median = medians[cellRow + static_cast<std::size_t>(std::min(x / cell, cellsX - 1))];
      // With a cell median of 0.2 and minBrightness 1.5 a pixel needs 0.3. The 1e-6 keeps the
      // floor above 0 in black cells for a positive minBrightness.
      const double floor = params.minBrightness * std::max(static_cast<double>(median), 1e-6);
      mask[i] = dh <= params.hueTolerance && static_cast<double>(hsv.s) >= params.minSaturation &&
                static_cast<double>(hsv.v) >= floor;
    }
  }
  return mask;
}

// ---- Hough voting ------------------------------------------------------------

constexpr int kAngles = 720;
// A cell of the accumulator needs at least this many votes to start a fit.
constexpr int kMinPeakVotes = 8;
// In steps of 0.25 degrees, so votes are cleared up to 3 degrees on either side of a peak.
constexpr int kAngleRadius = 12;
constexpr int kRansacIterations = 300;
// Largest distance from the line, in pixels, at which a point still supports it.
constexpr double kInlierTolerance = 1.5;
constexpr std::uint64_t kRansacSeed = 0xa17ed0a1c0ffeeULL;

// Rounded half away from zero, exactly: x - trunc(x) is exact for every double.
inline double roundHalfAway(double x) {
  // Adding 0.5 and taking the floor would turn 0.49999999999999994 into 1, since that sum rounds
  // up; here it stays 0. 2.5 gives 3 and -2.5 gives -3.
  const double t = std::trunc(x);
  const double f = x - t;
  return t + static_cast<double>(f >= 0.5) - static_cast<double>(f <= -0.5);
}

struct Point {
  double x;
  double y;
};

// The line nx x + ny y = c with a unit normal, and (mx, my) as a point on it. The inlier indices
// are valid only for the band the fit was made from, so they go stale once that band is refilled.
struct Fit {
  double nx = 0.0;
  double ny = 0.0;
  double mx = 0.0;
  double my = 0.0;
  double c = 0.0;
  std::vector<std::size_t> inliers;  // band indices
};

// Normal of the principal direction of sums (Sxx, Syy, Sxy); false when degenerate.
inline bool normalOf(double sxx, double syy, double sxy, double& nx, double& ny) {
  if (sxx < 1e-12 && syy < 1e-12) return false;
  // Half the atan2 angle is the direction of largest spread, and the normal is that direction
  // turned by 90 degrees. Points along x (only sxx above 0) give phi = 0 and the normal (0, 1);
  // points along y give phi = 90 degrees and (-1, 0).
  const double phi = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
  const double ax = -std::sin(phi);
  const double ay = std::cos(phi);
  const double len = std::sqrt(ax * ax + ay * ay);
  if (len < 1e-12) return false;
  nx = ax / len;
  ny = ay / len;
  return true;
}

inline bool isInlier(Point const& p, double nx, double ny, double c) {
  return std::fabs(nx * p.x + ny * p.y - c) <= kInlierTolerance;
}

std::size_t countInliers(std::vector<Point> const& band, double nx, double ny, double c) {
  std::size_t count = 0;
  for (Point const& p : band) count += isInlier(p, nx, ny, c);
  return count;
}

void collectInliers(std::vector<Point> const& band, Fit& fit) {
  fit.inliers.clear();
  for (std::size_t i = 0; i < band.size(); ++i) {
    if (isInlier(band[i], fit.nx, fit.ny, fit.c)) fit.inliers.push_back(i);
  }
}

// An index in [0, n) from the low k bits of one 64-bit output, drawn again
// while out of range (k = ceil(log2 n)); the same on every standard library.
inline std::size_t drawIndex(std::mt19937_64& gen, std::uint64_t n, std::uint64_t lowBits) {
  // For n = 5 the mask is 7, and the values 5 to 7 are drawn again, which keeps the indices
  // equally likely where a modulo would favour low ones. n must be at least 1, or no draw could
  // end the loop; both callers ensure 2.
  for (;;) {
    const std::uint64_t v = gen() & lowBits;
    if (v < n) return static_cast<std::size_t>(v);
  }
}

inline std::uint64_t lowBitMask(std::uint64_t n) {
  int k = 0;
  while (k < 64 && (std::uint64_t{1} << k) < n) ++k;
  // n = 8 gives k = 3 and mask 7, n = 9 gives k = 4 and mask 15. A shift by 64 is undefined, hence
  // the separate case for k = 64.
  return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
}

// Random-sample consensus over the band, then the least-squares refinement;
// false when no candidate was ever taken.
bool fitBand(std::vector<Point> const& band, Fit& best) {
  const std::uint64_t n = band.size();
  const std::uint64_t bits = lowBitMask(n);
  // Seeded anew for every band, so a fit depends on the band's points and their order, not on the
  // fits made before it.
  std::mt19937_64 gen(kRansacSeed);
  bool taken = false;
  std::size_t bestCount = 0;
  for (int iteration = 0; iteration < kRansacIterations; ++iteration) {
    const std::size_t a = drawIndex(gen, n, bits);
    std::size_t b = drawIndex(gen, n, bits);
    // Two equal draws would span no line, so the next index is taken, with the last one wrapping
    // to 0. This needs a band of at least two points.
    if (b == a) b = static_cast<std::size_t>((a + 1) % n);
    Point const& pa = band[a];
    Point const& pb = band[b];
    const double mx = (pa.x + pb.x) / 2.0;
    const double my = (pa.y + pb.y) / 2.0;
    const double dxa = pa.x - mx, dya = pa.y - my, dxb = pb.x - mx, dyb = pb.y - my;
    // The scatter of just two points about their midpoint makes normalOf return the normal of the
    // line through them, so sampling and refinement share one formula.
    const double sxx = dxa * dxa + dxb * dxb;
    const double syy = dya * dya + dyb * dyb;
    const double sxy = dxa * dya + dxb * dyb;
    double nx, ny;
    if (!normalOf(sxx, syy, sxy, nx, ny)) continue;
    const double c = nx * mx + ny * my;
    const std::size_t count = countInliers(band, nx, ny, c);
    // Strictly greater, so the first of equally supported candidates stays. That makes the order
    // of the draws part of the result.
    if (count > bestCount) {
      taken = true;
      bestCount = count;
      best.nx = nx;
      best.ny = ny;
      best.mx = mx;
      best.my = my;
      best.c = c;
    }
  }
  if (!taken) return false;
  collectInliers(band, best);
  // Too few points to refine. The fit still counts as taken, and the caller tests the number of
  // inliers itself.
  if (best.inliers.size() < 2) return true;

  double sx = 0.0, sy = 0.0;
  for (std::size_t i : best.inliers) sx += band[i].x, sy += band[i].y;
  const auto m = static_cast<double>(best.inliers.size());
  // A least-squares line passes through the centroid of its points, so the sums below are taken
  // about it.
  const double mx = sx / m, my = sy / m;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (std::size_t i : best.inliers) {
    const double dx = band[i].x - mx, dy = band[i].y - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  double nx, ny;
  if (!normalOf(sxx, syy, sxy, nx, ny)) return true;
  const double c = nx * mx + ny * my;
  // The refined line replaces the sampled one only if it keeps at least as many inliers. The list
  // is then collected again, because moving the line can swap points in and out even when the
  // count is equal.
  if (countInliers(band, nx, ny, c) >= best.inliers.size()) {
    best.nx = nx;
    best.ny = ny;
    best.mx = mx;
    best.my = my;
    best.c = c;
    collectInliers(band, best);
  }
  return true;
}

// Extent, length, spacing and thickness of a fit; false when it fails a test.
bool acceptFit(std::vector<Point> const& band, Fit const& fit, int width, int height, LineDetectParams const& params,
               std::vector<DetectedLine> const& accepted, DetectedLine& line) {
  const double nx = fit.nx, ny = fit.ny, mx = fit.mx, my = fit.my;
  // Signed position along the direction (-ny, nx), measured from (mx, my). The end points below
  // invert it as (mx - t ny, my + t nx).
  auto along = [&](Point const& p) { return nx * (p.y - my) - ny * (p.x - mx); };
  double tmin = std::numeric_limits<double>::infinity();
  double tmax = -std::numeric_limits<double>::infinity();
  for (std::size_t i : fit.inliers) {
    const double t = along(band[i]);
    tmin = std::min(tmin, t);
    tmax = std::max(tmax, t);
  }
  const double length = tmax - tmin;
  // A mostly vertical normal means a mostly horizontal line; at exactly 45 degrees it counts as
  // horizontal. minLength is a fraction of the edge the line runs along: 0.3 at a width of 1000
  // asks for 300 pixels.
  const bool horizontal = std::fabs(ny) >= std::fabs(nx);
  const double lengthEdge = horizontal ? width : height;
  if (length < params.minLength * lengthEdge) return false;
  const double spacingEdge = horizontal ? height : width;
  for (DetectedLine const& e : accepted) {
    // As offset is -c, this is the distance of the new line's centre from an accepted line. Only
    // the centre is tested, so a line that crosses an accepted one passes if its centre lies far
    // enough away.
    if (std::fabs(e.nx * mx + e.ny * my + e.offset) < params.minSpacing * spacingEdge) return false;
  }
  double smin = std::numeric_limits<double>::infinity();
  double smax = -std::numeric_limits<double>::infinity();
  // Thickness looks at the whole band, not just the inliers, because strokes wider than the inlier
  // tolerance would otherwise be cut off. Points more than one pixel beyond the ends are left out.
  for (Point const& p : band) {
    const double t = along(p);
    if (t < tmin - 1.0 || t > tmax + 1.0) continue;
    const double s = nx * p.x + ny * p.y - fit.c;
    smin = std::min(smin, s);
    smax = std::max(smax, s);
  }
  line.nx = nx;
  line.ny = ny;
  line.offset = -fit.c;
  line.x1 = mx - tmin * ny;
  line.y1 = my + tmin * nx;
  line.x2 = mx - tmax * ny;
  line.y2 = my + tmax * nx;
  line.inliers = static_cast<std::int32_t>(fit.inliers.size());
  // The spread is measured between pixel centres, so a horizontal stroke covering rows 10 to 12
  // has thickness 2 and a single row has 0.
  line.thickness = smax >= smin ? smax - smin : 0.0;
  // Inliers per pixel of length, capped at 1. A one-pixel line with every second pixel missing
  // scores about 0.5; the lower bound of 1 avoids dividing by a tiny length.
  line.score = std::min(1.0, static_cast<double>(fit.inliers.size()) / std::max(length, 1.0));
  return true;
}

// Returns the accepted lines in the order their peaks were taken. A mask that is too small, fewer
// than two set pixels or an expected count below 1 give an empty list.
std::vector<DetectedLine> detect(std::vector<std::uint8_t> const& mask, int width, int height,
                                 LineDetectParams const& params, runtime::EvalContext* ctx) {
  std::vector<DetectedLine> result;
  if (width < 1 || height < 1 || params.expectedCount < 1) return result;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t n = w * static_cast<std::size_t>(height);
  if (mask.size() < n) return result;

  // Pixel positions as integers in reading order; doubles only where they are used.
  std::vector<std::int32_t> xs, ys;
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    std::uint8_t const* row = mask.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      if (row[x] != 0) {
        xs.push_back(static_cast<std::int32_t>(x));
        ys.push_back(static_cast<std::int32_t>(y));
      }
    }
  }
  if (xs.size() < 2) return result;

  std::array<double, kAngles> cosines{}, sines{};
  std::vector<int> allowed;
  for (int i = 0; i < kAngles; ++i) {
    // The angle is that of the normal: 0 stands for a vertical line and 90 for a horizontal one.
    // 720 steps of 0.25 degrees cover the half circle, since a normal and its opposite describe
    // the same line.
    const double theta = i * 0.25;
    const double rad = theta * (3.14159265358979323846 / 180.0);
    cosines[static_cast<std::size_t>(i)] = std::cos(rad);
    sines[static_cast<std::size_t>(i)] = std::sin(rad);
    bool ok = true;
    // Orientation 1 keeps lines within 30 degrees of horizontal, 2 those within 30 degrees of
    // vertical, where angles near 180 count as near 0. Other values allow every angle.
    if (params.orientation == 1) ok = std::fabs(theta - 90.0) <= 30.0;
    if (params.orientation == 2) ok = std::min(180.0 - theta, theta) <= 30.0;
    if (ok) allowed.push_back(i);
  }

  const auto rhoMax = static_cast<std::int64_t>(std::ceil(std::hypot(static_cast<double>(width), static_cast<double>(height))));
  // Shifts the signed distance to a non-negative bin. A 300 x 400 mask has the diagonal 500, so
  // offset is 502, distance 0 falls in bin 502 and each angle has 1005 bins.
  const std::int64_t offset = rhoMax + 2;
  const std::int64_t top = 2 * offset;
  const auto nRho = static_cast<std::size_t>(top + 1);
  // Checked before the product is formed, because an overflowing size would allocate too little
  // for the votes.
  if (nRho > std::numeric_limits<std::size_t>::max() / kAngles / sizeof(std::uint32_t)) throw std::bad_alloc();
  std::vector<std::uint32_t> acc(kAngles * nRho, 0);

  const std::size_t points = xs.size();
  // Every |rho| is at most the diagonal, so offset + round(rho) lies in
  // [2, top - 2]; the clamp only keeps that obvious to the reader.
  const auto voteRows = [&](std::size_t begin, std::size_t end) {
    constexpr std::size_t kChunk = 2048;
    std::int32_t bins[kChunk];
    const double low = 0.0, high = static_cast<double>(top), base = static_cast<double>(offset);
    // A range writes only to the rows of its own angles, so ranges can run at the same time
    // without a lock. Rows of angles that are not allowed stay 0.
    for (std::size_t a = begin; a < end; ++a) {
      const auto i = static_cast<std::size_t>(allowed[a]);
      const double c = cosines[i], s = sines[i];
      std::uint32_t* row = acc.data() + i * nRho;
      for (std::size_t first = 0; first < points; first += kChunk) {
        const std::size_t count = std::min(kChunk, points - first);
        std::int32_t const* __restrict px = xs.data() + first;
        std::int32_t const* __restrict py = ys.data() + first;
        for (std::size_t p = 0; p < count; ++p) {
          const double rho = std::fma(static_cast<double>(px[p]), c, static_cast<double>(py[p]) * s);
          const double bin = std::min(std::max(base + roundHalfAway(rho), low), high);
          bins[p] = static_cast<std::int32_t>(bin);
        }
        // Counting is kept apart from computing the bins because several points of a chunk may
        // fall in the same bin, so these increments depend on each other while the loop above has
        // no such dependence.
        for (std::size_t p = 0; p < count; ++p) ++row[bins[p]];
      }
    }
  };
  if (ctx) {
    ctx->parallelFor(allowed.size(), voteRows);
  } else {
    voteRows(0, allowed.size());
  }

  // Half the width of the strip around a peak: 6 for a thickness of 4, 3 for a thickness of 1, and
  // 8 when no thickness is given.
  const double band = params.thickness > 0.0 ? std::max(1.5 * params.thickness, 3.0) : 8.0;
  // Distance bins cleared on each side of a peak: 24 for a band of 8. A band of 3 would give 9 and
  // is raised to 10.
  const auto radius = static_cast<std::int64_t>(std::max(roundHalfAway(3.0 * band), 10.0));
  // Bounds the work when many peaks are rejected: for an expected count of 2 the last pass is
  // number 15, which makes 16 passes.
  const std::int64_t lastPass = 6 * static_cast<std::int64_t>(params.expectedCount) + 3;
  std::vector<Point> bandPoints;
  Fit fit;
  for (std::int64_t pass = 0;; ++pass) {
    // On cancellation the lines found so far are returned.
    if (ctx && ctx->isCancelled()) break;
    // Starting one below the minimum lets the strict comparison accept exactly kMinPeakVotes.
    // Among equal cells the lowest angle and then the lowest bin wins.
    std::uint32_t peak = kMinPeakVotes - 1;
    int peakAngle = -1;
    std::size_t peakBin = 0;
    for (int i : allowed) {
      std::uint32_t const* row = acc.data() + static_cast<std::size_t>(i) * nRho;
      for (std::size_t j = 0; j < nRho; ++j) {
        if (row[j] > peak) {
          peak = row[j];
          peakAngle = i;
          peakBin = j;
        }
      }
    }
    if (peakAngle < 0) break;

    const double c = cosines[static_cast<std::size_t>(peakAngle)];
    const double s = sines[static_cast<std::size_t>(peakAngle)];
    const double rho = static_cast<double>(static_cast<std::int64_t>(peakBin) - offset);
    bandPoints.clear();
    // The band is gathered from all set pixels, including those of lines already accepted, since
    // only votes are ever cleared. Crossing lines can therefore share pixels.
    for (std::size_t p = 0; p < points; ++p) {
      const Point q{static_cast<double>(xs[p]), static_cast<double>(ys[p])};
      if (std::fabs(q.x * c + q.y * s - rho) <= band) bandPoints.push_back(q);
    }
    DetectedLine line;
    // The order of the tests matters: fitBand needs two points to draw from, and acceptFit needs
    // inliers, or its extent would stay infinite.
    if (bandPoints.size() >= 2 && fitBand(bandPoints, fit) && fit.inliers.size() >= 2 &&
        acceptFit(bandPoints, fit, width, height, params, result, line)) {
      result.push_back(line);
    }

    // Cleared even when the fit was rejected; otherwise the same peak would be found again in
    // every following pass.
    for (int k = -kAngleRadius; k <= kAngleRadius; ++k) {
      const int i = peakAngle + k;
      if (i < 0 || i >= kAngles) continue;
      const std::int64_t j0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(peakBin) - radius);
      const std::int64_t j1 = std::min<std::int64_t>(top, static_cast<std::int64_t>(peakBin) + radius);
      std::uint32_t* row = acc.data() + static_cast<std::size_t>(i) * nRho;
      std::fill(row + j0, row + j1 + 1, 0u);
    }
    if (result.size() >= static_cast<std::size_t>(params.expectedCount)) break;
    if (pass >= lastPass) break;
  }
  return result;
}

// Minimum or maximum over five values in order; a value replaces the running
// one only when strictly smaller (larger), so NaN never wins and the earliest
// of equal values stays.
template <bool TakeMax>
inline float pick(float current, float v) {
  if constexpr (TakeMax) {
    return v > current ? v : current;
  } else {
    return v < current ? v : current;
  }
}

// Rows [y0, y1) of the 5 x 5 minimum (maximum) of a height-row image whose
// rows max(0, y0 - 2) to min(height - 1, y1 + 1) start at src (row
// srcFirst), written to out (row y0 first). Rows first (a window's minimum is
// the minimum of its rows' minima, and the earliest row then column wins
// ties, as in a plain 25-value scan); the row minima go to rowScratch, which
// holds y1 - y0 + 4 rows. Edges clamped.
template <bool TakeMax>
void minMaxRows(float const* src, std::size_t srcFirst, float* out, std::size_t w, std::size_t h, std::size_t y0,
                std::size_t y1, float* rowScratch) {
  // The neutral start for each direction. As NaN never replaces it, a window holding nothing but
  // NaN yields this infinity.
  constexpr float kStart = TakeMax ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  const std::size_t first = y0 >= 2 ? y0 - 2 : 0;
  // y1 is exclusive, so the last output row y1 - 1 reaches down to y1 + 1.
  const std::size_t last = std::min(h - 1, y1 + 1);
  for (std::size_t y = first; y <= last; ++y) {
    float const* __restrict p = src + (y - srcFirst) * w;
    float* __restrict o = rowScratch + (y - first) * w;
    const auto at = [p, w](std::ptrdiff_t x) {
      return p[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(x, 0, static_cast<std::ptrdiff_t>(w) - 1))];
    };
    // The outer two columns on each side go through the clamping accessor so that the middle loop
    // can index directly. In images narrower than five columns the middle loop is empty, and the
    // start of the last loop keeps columns from being done twice.
    const std::size_t edge = std::min<std::size_t>(2, w);
    for (std::size_t x = 0; x < edge; ++x) {
      const auto i = static_cast<std::ptrdiff_t>(x);
      float m = kStart;
      for (std::ptrdiff_t k = -2; k <= 2; ++k) m = pick<TakeMax>(m, at(i + k));
      o[x] = m;
    }
    for (std::size_t x = 2; x + 2 < w; ++x) {
      float m = kStart;
      m = pick<TakeMax>(m, p[x - 2]);
      m = pick<TakeMax>(m, p[x - 1]);
      m = pick<TakeMax>(m, p[x]);
      m = pick<TakeMax>(m, p[x + 1]);
      m = pick<TakeMax>(m, p[x + 2]);
      o[x] = m;
    }
    for (std::size_t x = std::max(edge, w >= 2 ? w - 2 : 0); x < w; ++x) {
      const auto i = static_cast<std::ptrdiff_t>(x);
      float m = kStart;
      for (std::ptrdiff_t k = -2; k <= 2; ++k) m = pick<TakeMax>(m, at(i + k));
      o[x] = m;
    }
  }
  for (std::size_t y = y0; y < y1; ++y) {
    float const* __restrict r[5];
    for (int k = 0; k < 5; ++k) {
      const auto yy = static_cast<std::ptrdiff_t>(y) + k - 2;
      // At y = 0 the rows -2 and -1 both become row 0, so the edge row is repeated. The clamped
      // row always lies within the row minima or maxima made above.
      const auto clamped = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(yy, 0, static_cast<std::ptrdiff_t>(h) - 1));
      r[k] = rowScratch + (clamped - first) * w;
    }
    float* __restrict o = out + (y - y0) * w;
    for (std::size_t x = 0; x < w; ++x) {
      float m = kStart;
      m = pick<TakeMax>(m, r[0][x]);
      m = pick<TakeMax>(m, r[1][x]);
      m = pick<TakeMax>(m, r[2][x]);
      m = pick<TakeMax>(m, r[3][x]);
      m = pick<TakeMax>(m, r[4][x]);
      o[x] = m;
    }
  }
}

// Rows per step of the band loops: the working rows of one step stay in the
// thread's kept scratch memory (and in cache) at common widths.
std::size_t bandRows(std::size_t w) { return std::clamp<std::size_t>((std::size_t{1} << 18) / w, 1, 64); }

// Rows [begin, end) of the filter, a band at a time.
template <bool TakeMax>
void minMaxRange(float const* in, float* out, std::size_t w, std::size_t h, std::size_t begin, std::size_t end) {
  const std::size_t rows = bandRows(w);
  // Two extra rows on each side of the band. The buffer belongs to this call, so parallel ranges
  // do not share it.
  core::ScratchBuffer scratch((rows + 4) * w);
  for (std::size_t y0 = begin; y0 < end; y0 += rows) {
    const std::size_t y1 = std::min(end, y0 + rows);
    minMaxRows<TakeMax>(in, 0, out + y0 * w, w, h, y0, y1, scratch.data());
  }
}

// Rows [begin, end) of the opening (minimum, then maximum of the minima), a
// band at a time: the minima a band needs (two rows beyond it each side) are
// made for that band only.
void openingRange(float const* in, float* out, std::size_t w, std::size_t h, std::size_t begin, std::size_t end) {
  const std::size_t rows = bandRows(w);
  // rows + 4 rows of minima, and rows + 8 for the row pass, because making the minima two rows
  // beyond the band itself reads two rows further.
  core::ScratchBuffer scratch((2 * rows + 12) * w);
  float* const eroded = scratch.data();
  float* const rowScratch = eroded + (rows + 4) * w;
  for (std::size_t y0 = begin; y0 < end; y0 += rows) {
    const std::size_t y1 = std::min(end, y0 + rows);
    const std::size_t e0 = y0 >= 2 ? y0 - 2 : 0;
    const std::size_t e1 = std::min(h, y1 + 2);
    // The minima start at row e0, not at row 0, so the second call must get e0 as its source
    // offset.
    minMaxRows<false>(in, 0, eroded, w, h, e0, e1, rowScratch);
    minMaxRows<true>(eroded, e0, out + y0 * w, w, h, y0, y1, rowScratch);
  }
}

// Runs body(begin, end) over [0, count): on the context's workers when there
// is one, else at once.
template <typename Body>
void forRanges(core::ComputeContext* ctx, std::size_t count, Body const& body) {
  if (ctx) {
    ctx->parallelFor(count, [&body](std::size_t begin, std::size_t end) { body(begin, end); });
  } else {
    body(0, count);
  }
}

std::vector<float> minMaxFilter(core::ComputeContext* ctx, float const* begin, float const* end, int width,
                                int height, bool takeMax) {
  if (width < 1 || height < 1) return {};
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t n = w * h;
  // A null or too short input gives a zero image of the full size, so callers can still index the
  // result.
  if (begin == nullptr || end < begin || static_cast<std::size_t>(end - begin) < n) return std::vector<float>(n, 0.0f);
  std::vector<float> result = core::freshVector<float>(n);
  forRanges(ctx, h, [&](std::size_t b, std::size_t e) {
    if (takeMax) {
      minMaxRange<true>(begin, result.data(), w, h, b, e);
    } else {
      minMaxRange<false>(begin, result.data(), w, h, b, e);
    }
  });
  return result;
}

// The luminance the brightest-thin-line mode looks at, of one pixel of
// `channels` interleaved floats.
inline float lineLuminance(float const* p, int channels) {
  // The weights are those of Rec. 709 luminance for linear RGB. One or two channels use the first
  // value alone, and a fourth channel is ignored.
  return channels >= 3 ? std::fma(0.0722f, p[2], std::fma(0.2126f, p[0], 0.7152f * p[1])) : p[0];
}

// Luminance rows of an interleaved plane.
struct PlaneLuminance {
  float const* plane;
  std::size_t width;
  int channels;
  void operator()(std::size_t y, float* out) const {
    const auto stride = static_cast<std::size_t>(channels);
    float const* p = plane + y * width * stride;
    for (std::size_t x = 0; x < width; ++x) out[x] = lineLuminance(p + x * stride, channels);
  }
};

// Luminance rows read straight from an image's tiles.
struct TileLuminance {
  core::ImageBuffer const* image;
  void operator()(std::size_t y, float* out) const {
    const int channels = image->desc.channels;
    const int ty = static_cast<int>(y) / core::kTileSize;
    const int ry = static_cast<int>(y) % core::kTileSize;
    for (int tx = 0; tx < image->tilesAcross(); ++tx) {
      const int x0 = tx * core::kTileSize;
      // The last tile across may reach past the image, so only the columns inside it are read.
      const int columns = std::min(core::kTileSize, image->desc.width - x0);
      float const* row = image->tile(tx, ty)->data + tileOffset(0, ry, channels);
      float* o = out + x0;
      for (int x = 0; x < columns; ++x) o[x] = lineLuminance(row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels), channels);
    }
  }
};

// The top hat of the luminance (what the 5 x 5 opening removes, -0 and NaN
// made +0) a band of rows at a time: body(y0, y1, rows) gets rows [y0, y1) of
// it for every band of [begin, end). Nothing image-sized is held; each band
// makes the luminance and minima it needs (four and two rows beyond it).
template <typename LumRow, typename Body>
void topHatBands(LumRow const& lumRow, std::size_t w, std::size_t h, std::size_t begin, std::size_t end,
                 Body const& body) {
  const std::size_t rows = bandRows(w);
  core::ScratchBuffer scratch((4 * rows + 24) * w);
  float* const lum = scratch.data();                 // rows + 8
  float* const eroded = lum + (rows + 8) * w;        // rows + 4
  float* const topHat = eroded + (rows + 4) * w;     // rows
  float* const rowScratch = topHat + rows * w;       // rows + 8
  for (std::size_t y0 = begin; y0 < end; y0 += rows) {
    const std::size_t y1 = std::min(end, y0 + rows);
    // For a band of rows 64 to 127 the luminance covers rows 60 to 131 and the minima 62 to 129.
    // Both ranges are cut at the image edges, where minMaxRows repeats the edge row.
    const std::size_t l0 = y0 >= 4 ? y0 - 4 : 0;
    const std::size_t l1 = std::min(h, y1 + 4);
    for (std::size_t y = l0; y < l1; ++y) lumRow(y, lum + (y - l0) * w);
    const std::size_t e0 = y0 >= 2 ? y0 - 2 : 0;
    const std::size_t e1 = std::min(h, y1 + 2);
    minMaxRows<false>(lum, l0, eroded, w, h, e0, e1, rowScratch);
    minMaxRows<true>(eroded, e0, topHat, w, h, y0, y1, rowScratch);
    // topHat still holds the opening at this point and is overwritten in place with the luminance
    // minus the opening.
    for (std::size_t i = 0; i < (y1 - y0) * w; ++i) {
      const float d = lum[(y0 - l0) * w + i] - topHat[i];
      // Also turns -0 and NaN (inf - inf, a NaN pixel) into +0.
      topHat[i] = d > 0.0f ? d : 0.0f;
    }
    body(y0, y1, static_cast<float const*>(topHat));
  }
}

// The brightest thin structures: top-hat values above the top hat's 99th
// percentile (at least 0.0001). The percentile is the value a full ascending
// sort would put at index k: top-hat values are +0, positive or +inf, so
// their bit patterns sort as the values do, and two counting passes over 16
// bits each find it exactly (integer counts, whatever the ranges' order).
// The top hat is made again in each of the three passes instead of being held.
template <typename LumRow>
std::vector<std::uint8_t> thinLineMask(core::ComputeContext* ctx, LumRow const& lumRow, std::size_t w, std::size_t h) {
  const std::size_t n = w * h;
  // For 1000 pixels this is index 989 of the ascending order.
  std::size_t k = static_cast<std::size_t>(static_cast<double>(n - 1) * 0.99);
  std::vector<std::uint64_t> counts(std::size_t{1} << 16, 0);
  std::mutex lock;
  std::uint32_t high = 0;
  std::uint32_t percentileBits = 0;
  // The first pass counts the upper 16 bits and finds the bucket that holds index k. The second
  // counts the lower 16 bits of the values in that bucket alone, which completes the bit pattern.
  for (int pass = 0; pass < 2; ++pass) {
    std::fill(counts.begin(), counts.end(), 0);
    forRanges(ctx, h, [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint32_t> local(std::size_t{1} << 16, 0);
      topHatBands(lumRow, w, h, begin, end, [&](std::size_t y0, std::size_t y1, float const* band) {
        for (std::size_t i = 0; i < (y1 - y0) * w; ++i) {
          const auto bits = std::bit_cast<std::uint32_t>(band[i]);
          if (pass == 0) {
            ++local[bits >> 16];
          } else if ((bits >> 16) == high) {
            ++local[bits & 0xffffu];
          }
        }
      });
      // Each range counts into its own table and takes the lock once to add it, not once per
      // pixel.
      const std::lock_guard<std::mutex> guard(lock);
      for (std::size_t b = 0; b < local.size(); ++b) counts[b] += local[b];
    });
    std::uint32_t bin = 0;
    // What remains of k is the index inside the bucket, and the second pass carries on with it.
    // With k = 989 and counts of 900 and 100, the search stops at bin 1 with k = 89.
    while (bin + 1 < counts.size() && counts[bin] <= k) {
      k -= counts[bin];
      ++bin;
    }
    if (pass == 0) {
      high = bin;
    } else {
      percentileBits = (high << 16) | bin;
    }
  }
  // When fewer than 1 % of the pixels have a top hat the percentile is 0, and the lower bound then
  // decides. A flat image gives an empty mask because the test below is strict.
  const float q = std::max(std::bit_cast<float>(percentileBits), 0.0001f);
  std::vector<std::uint8_t> mask = core::freshVector<std::uint8_t>(n);
  forRanges(ctx, h, [&](std::size_t begin, std::size_t end) {
    topHatBands(lumRow, w, h, begin, end, [&](std::size_t y0, std::size_t y1, float const* band) {
      std::uint8_t* m = mask.data() + y0 * w;
      for (std::size_t i = 0; i < (y1 - y0) * w; ++i) m[i] = band[i] > q;
    });
  });
  return mask;
}

std::vector<std::uint8_t> lineMask(core::ComputeContext* ctx, std::vector<float> const& plane, int width, int height,
                                   int channels, int mode, LineMaskParams const& params) {
  if (width < 1 || height < 1) return {};
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // An unsupported channel count or a plane that is too short gives an empty mask of the full size
  // instead of reading past the end.
  if (channels < 1 || channels > 4 || plane.size() < n * static_cast<std::size_t>(channels)) {
    return std::vector<std::uint8_t>(n, 0);
  }
  if (mode == static_cast<int>(LineMaskMode::Color)) return colorMask(plane, width, height, channels, params);
  if (mode == static_cast<int>(LineMaskMode::BrightestThinLine)) {
    const PlaneLuminance lum{plane.data(), static_cast<std::size_t>(width), channels};
    return thinLineMask(ctx, lum, static_cast<std::size_t>(width), static_cast<std::size_t>(height));
  }
  // Any other mode thresholds the first channel; a NaN there fails the comparison and leaves the
  // pixel unset.
  std::vector<std::uint8_t> mask = core::freshVector<std::uint8_t>(n);
  const auto stride = static_cast<std::size_t>(channels);
  forRanges(ctx, n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) mask[i] = plane[i * stride] >= 0.5f;
  });
  return mask;
}

}  // namespace

std::vector<float> minMaxFilter5x5(float const* begin, float const* end, int width, int height, bool takeMax) {
  return minMaxFilter(nullptr, begin, end, width, height, takeMax);
}

std::vector<float> minMaxFilter5x5(core::ComputeContext& ctx, float const* begin, float const* end, int width,
                                   int height, bool takeMax) {
  return minMaxFilter(&ctx, begin, end, width, height, takeMax);
}

// in and out must be separate buffers: a band reads up to four input rows beyond its own, which a
// neighbouring range may be writing in the output. Sizes below 1 or null pointers leave out
// untouched.
void openingFilter5x5(core::ComputeContext& ctx, float const* in, float* out, int width, int height) {
  if (width < 1 || height < 1 || in == nullptr || out == nullptr) return;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  ctx.parallelFor(h, [&](std::size_t b, std::size_t e) { openingRange(in, out, w, h, b, e); });
}

std::vector<std::uint8_t> buildLineMask(std::vector<float> const& plane, int width, int height, int channels,
                                        int mode, LineMaskParams const& params) {
  return lineMask(nullptr, plane, width, height, channels, mode, params);
}

std::vector<std::uint8_t> buildLineMask(core::ComputeContext& ctx, std::vector<float> const& plane, int width,
                                        int height, int channels, int mode, LineMaskParams const& params) {
  return lineMask(&ctx, plane, width, height, channels, mode, params);
}

std::vector<std::uint8_t> buildLineMask(runtime::EvalContext& ctx, core::ImageBuffer const& image, int mode,
                                        LineMaskParams const& params) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  const int channels = image.desc.channels;
  if (width < 1 || height < 1) return {};
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  if (channels < 1 || channels > 4 || !imageHasTiles(image)) return std::vector<std::uint8_t>(w * h, 0);
  // The colour mode needs the whole image as one plane, because its cells do not follow the tiles.
  // The other two modes read the tiles directly and avoid that copy.
  if (mode == static_cast<int>(LineMaskMode::Color)) {
    std::vector<float> plane;
    buildPlaneFromImage(ctx, image, channels, plane);
    return colorMask(plane, width, height, channels, params);
  }
  if (mode == static_cast<int>(LineMaskMode::BrightestThinLine)) return thinLineMask(&ctx, TileLuminance{&image}, w, h);
  std::vector<std::uint8_t> mask = core::freshVector<std::uint8_t>(w * h);
  ctx.parallelFor(h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const int ty = static_cast<int>(y) / core::kTileSize;
      const int ry = static_cast<int>(y) % core::kTileSize;
      for (int tx = 0; tx < image.tilesAcross(); ++tx) {
        const int x0 = tx * core::kTileSize;
        const int columns = std::min(core::kTileSize, width - x0);
        float const* row = image.tile(tx, ty)->data + tileOffset(0, ry, channels);
        std::uint8_t* m = mask.data() + y * w + static_cast<std::size_t>(x0);
        for (int x = 0; x < columns; ++x) m[x] = row[static_cast<std::size_t>(x) * static_cast<std::size_t>(channels)] >= 0.5f;
      }
    }
  });
  return mask;
}

std::vector<DetectedLine> detectLines(std::vector<std::uint8_t> const& mask, int width, int height,
                                      LineDetectParams const& params) {
  // Without a context the votes are counted on the calling thread and the search cannot be
  // cancelled.
  return detect(mask, width, height, params, nullptr);
}

std::vector<DetectedLine> detectLines(runtime::EvalContext& ctx, std::vector<std::uint8_t> const& mask, int width,
                                      int height, LineDetectParams const& params) {
  return detect(mask, width, height, params, &ctx);
}

// Repeats the raw index draws that fitBand makes for a band of n points, from the same seed and
// mask. Entries 0 and 1 are its first pair, before an equal second index is replaced.
std::vector<std::size_t> lineSampleDraws(std::uint64_t n, std::size_t count) {
  std::vector<std::size_t> draws;
  if (n < 2) return draws;
  std::mt19937_64 gen(kRansacSeed);
  const std::uint64_t bits = lowBitMask(n);
  for (std::size_t i = 0; i < count; ++i) draws.push_back(drawIndex(gen, n, bits));
  return draws;
}

// Writes each line as x1,y1,x2,y2 with two decimals and separates lines by semicolons, as in
// 0.00,5.00,99.00,5.00;3.00,0.00,3.00,80.00. to_chars ignores the locale, so the decimal point
// never becomes a comma and clashes with the separator.
std::string formatLineList(std::vector<DetectedLine> const& lines) {
  std::string text;
  char buffer[512];  // room for any double in fixed notation
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += ';';
    const double values[4] = {lines[i].x1, lines[i].y1, lines[i].x2, lines[i].y2};
    for (int k = 0; k < 4; ++k) {
      if (k > 0) text += ',';
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, values[k], std::chars_format::fixed, 2);
      // If a conversion failed, nothing would be appended for that value, though its comma stays.
      text.append(buffer, r.ec == std::errc() ? r.ptr : buffer);
    }
  }
  return text;
}

}  // namespace velto::nodes::detail
