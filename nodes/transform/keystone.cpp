/*
 * Finds the four corners in stages, each feeding the next and none keeping state between calls.
 * The image is shrunk to a luminance plane, the plane yields its strong gradient samples, and each
 * line estimate filters those by place and direction before the shared fitting step. Vertical and
 * horizontal lines use the same fit with the axes swapped. Lines and intersections stay in plane
 * pixels until the final blend multiplies them by the plane's factor. Too few samples is no error:
 * that line falls back to the plane's border.
 */
#include "nodes/transform/keystone.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "engine/area_downsample.h"

namespace velto::nodes::detail {

namespace {

constexpr double kMaxTilt = 0.3490658503988659;  // 20° in radians
constexpr std::size_t kMinSamples = 20;

// The value at which the running weight of the pairs, sorted by value, first
// reaches half the total; the middle pair when the weights sum to nothing.
double weightedMedian(std::vector<std::pair<double, double>>& pairs) {
  // The input must not be empty; fitLine's minimum count sees to that. For values 1, 2, 3 with
  // weights 1, 1, 4 half the total is 3, the running weight goes 1, 2, 6, and the result is 3.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  double total = 0.0;
  for (const auto& p : pairs) total += p.second;
  if (!(total > 0.0)) return pairs[pairs.size() / 2].first;
  const double half = total / 2.0;
  double running = 0.0;
  for (const auto& p : pairs) {
    running += p.second;
    if (running >= half) return p.first;
  }
  return pairs.back().first;
}

// One line from samples already reduced to (along, across, primary,
// secondary, weight): `along` is the coordinate the line's offset is
// measured on, `across` the one it runs along.
struct LineSample {
  double along;
  double across;
  double angle;
  double weight;
};

// The angle is settled first, because each offset is found by sliding a sample along that angle to
// `ref`. With tan 0.1 and ref 100, a sample at along 52, across 120 votes for offset 52 − 0.1 · 20
// = 50.
LineEstimate fitLine(const std::vector<LineSample>& kept, double ref) {
  LineEstimate line;
  if (kept.size() < kMinSamples) return line;
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(kept.size());
  for (const LineSample& s : kept) pairs.emplace_back(s.angle, s.weight);
  line.angle = weightedMedian(pairs);
  const double t = std::tan(line.angle);
  pairs.clear();
  for (const LineSample& s : kept) pairs.emplace_back(s.along - t * (s.across - ref), s.weight);
  line.offset = weightedMedian(pairs);
  line.found = true;
  return line;
}

}  // namespace

LineEstimate estimateVerticalLine(const KeystoneEdgeSample* begin, const KeystoneEdgeSample* end, double xFrom,
                                  double xTo, double yRef) {
  std::vector<LineSample> kept;
  for (const KeystoneEdgeSample* s = begin; s != end; ++s) {
    if (!(s->x >= xFrom && s->x < xTo) || !(std::fabs(s->gx) >= std::fabs(s->gy))) continue;
    // The gradient stands at right angles to the line, so gx = 10, gy = −1 gives tan(a) = 0.1: the
    // line moves right by 0.1 per row downwards. An edge that darkens to the right has negative
    // gx, lands near ±π and fails the tilt limit.
    const double a = std::atan2(-s->gy, s->gx);
    if (std::fabs(a) <= kMaxTilt) kept.push_back({s->x, s->y, a, s->magnitude});
  }
  return fitLine(kept, yRef);
}

LineEstimate estimateHorizontalLine(const KeystoneEdgeSample* begin, const KeystoneEdgeSample* end, double yFrom,
                                    double yTo, double xRef) {
  std::vector<LineSample> kept;
  for (const KeystoneEdgeSample* s = begin; s != end; ++s) {
    if (!(s->y >= yFrom && s->y < yTo) || !(std::fabs(s->gy) >= std::fabs(s->gx))) continue;
    // The same angle with x and y exchanged: gx = −1, gy = 10 gives a slope of 0.1 downwards per
    // column.
    const double a = std::atan2(-s->gx, s->gy);
    if (std::fabs(a) <= kMaxTilt) kept.push_back({s->y, s->x, a, s->magnitude});
  }
  return fitLine(kept, xRef);
}

KeystonePlane buildKeystonePlane(core::ComputeContext& ctx, const DenseImage& image) {
  KeystonePlane plane;
  const int W = image.width;
  const int H = image.height;
  const int n = image.channels;
  if (W < 1 || H < 1 || n < 1 || image.pixels.empty()) return plane;
  // Integer division rounded up: a longer side of 1024 gives 1, 1025 gives 2 and 4000 gives 4.
  plane.factor = std::max(1, (std::max(W, H) + 1023) / 1024);
  const int dwRaw = W / plane.factor;
  const int dhRaw = H / plane.factor;
  plane.width = std::max(1, dwRaw);
  plane.height = std::max(1, dhRaw);
  // The Sobel stencil needs a neighbour on every side, so a plane below 3 × 3 has no pixel to
  // sample.
  plane.sampled = dwRaw >= 3 && dhRaw >= 3;
  std::vector<float> luma(static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
  const float* px = image.pixels.data();
  ctx.parallelFor(static_cast<std::size_t>(H), [&](std::size_t y0, std::size_t y1) {
    for (std::size_t i = y0 * W; i < y1 * W; ++i) {
      const float* p = px + i * static_cast<std::size_t>(n);
      float c1 = p[0];
      float c2 = p[0];
      if (n >= 2) c1 = p[1];
      if (n >= 3) c2 = p[2];
      // With one channel all three weights, which add up to 1, fall on it, so the value passes
      // through apart from rounding. A fourth channel is not read.
      luma[i] = n >= 2 ? 0.2126f * p[0] + 0.7152f * c1 + 0.0722f * c2 : 0.7152f * p[0] + 0.2126f * p[0] + 0.0722f * p[0];
    }
  });
  plane.values = engine::areaDownsample(ctx, luma, W, H, plane.width, plane.height, 1);
  return plane;
}

std::vector<KeystoneEdgeSample> keystoneSamples(const KeystonePlane& plane) {
  std::vector<KeystoneEdgeSample> samples;
  if (!plane.sampled) return samples;
  const int dw = plane.width;
  const auto p = [&](int x, int y) { return static_cast<double>(plane.values[static_cast<std::size_t>(y) * dw + x]); };
  for (int y = 1; y <= plane.height - 2; ++y) {
    for (int x = 1; x <= dw - 2; ++x) {
      const double gx = (p(x + 1, y - 1) + 2 * p(x + 1, y) + p(x + 1, y + 1)) -
                        (p(x - 1, y - 1) + 2 * p(x - 1, y) + p(x - 1, y + 1));
      const double gy = (p(x - 1, y + 1) + 2 * p(x, y + 1) + p(x + 1, y + 1)) -
                        (p(x - 1, y - 1) + 2 * p(x, y - 1) + p(x + 1, y - 1));
      const double magnitude = std::sqrt(gx * gx + gy * gy);
      // Flat pixels are dropped here, so a uniform image ends with no samples at all.
      if (magnitude > 1e-9) samples.push_back({double(x), double(y), gx, gy, magnitude});
    }
  }
  if (samples.empty()) return samples;
  std::vector<double> magnitudes;
  magnitudes.reserve(samples.size());
  for (const KeystoneEdgeSample& s : samples) magnitudes.push_back(s.magnitude);
  // k is below the size for any non-empty list. With 200 samples k is 180, which leaves the top 20
  // when all magnitudes differ; ties with the threshold stay too, so more can remain.
  const std::size_t k = samples.size() * 9 / 10;
  std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(k), magnitudes.end());
  const double threshold = magnitudes[k];
  std::erase_if(samples, [threshold](const KeystoneEdgeSample& s) { return !(s.magnitude >= threshold); });
  return samples;
}

Quad estimateKeystoneCorners(core::ComputeContext& ctx, const DenseImage& image, long long mode, double strength) {
  const KeystonePlane plane = buildKeystonePlane(ctx, image);
  const std::vector<KeystoneEdgeSample> samples = keystoneSamples(plane);
  const double dw = plane.width;
  const double dh = plane.height;
  const double cx = dw / 2.0;
  const double cy = dh / 2.0;
  const KeystoneEdgeSample* b = samples.data();
  const KeystoneEdgeSample* e = b + samples.size();

  const auto orDefault = [](LineEstimate line, double offset) {
    if (!line.found) line = {false, 0.0, offset};
    return line;
  };
  const LineEstimate left = orDefault(estimateVerticalLine(b, e, 0.0, cx, cy), 0.0);
  const LineEstimate right = orDefault(estimateVerticalLine(b, e, cx, dw, cy), dw);
  LineEstimate top{false, 0.0, 0.0};
  LineEstimate bottom{false, 0.0, dh};
  // In other modes top and bottom keep angle 0 at the plane's edges, and only the sides can tilt.
  if (mode == 2) {
    top = orDefault(estimateHorizontalLine(b, e, 0.0, cy, cx), 0.0);
    bottom = orDefault(estimateHorizontalLine(b, e, cy, dh, cx), dh);
  }

  const double tL = std::tan(left.angle), tR = std::tan(right.angle);
  const double tT = std::tan(top.angle), tB = std::tan(bottom.angle);
  const double xL = left.offset, xR = right.offset, yT = top.offset, yB = bottom.offset;
  // The corner where vertical line (xV, tV) meets horizontal line (yH, tH);
  // nearly parallel lines fall back to the vertical line's offset as x.
  const auto meet = [&](double xV, double tV, double yH, double tH) {
    // Comes from putting y = yH + tH · (x − cx) into x = xV + tV · (y − cy) and solving for x.
    // With cx = cy = 50, xV = 10, tV = 0.1 and a level line at yH = 0, x is 10 − 5 = 5.
    const double den = 1.0 - tV * tH;
    const double x = std::fabs(den) <= 1e-9 ? xV : (xV + tV * (yH - tH * cx - cy)) / den;
    return MappedPoint{x, yH + tH * (x - cx)};
  };
  const MappedPoint tl = meet(xL, tL, yT, tT);
  const MappedPoint tr = meet(xR, tR, yT, tT);
  const MappedPoint br = meet(xR, tR, yB, tB);
  const MappedPoint bl = meet(xL, tL, yB, tB);

  const double s = std::clamp(strength, 0.0, 1.0);
  const double f = plane.factor;
  const double W = image.width;
  const double H = image.height;
  // Each value moves from the image corner towards the found one, so strength 0 gives the image
  // corners exactly. For W = 2000, factor 2, tr.x = 950 and strength 0.5 the result is 2000 + 0.5
  // · (1900 − 2000) = 1950.
  return {s * f * tl.x,          s * f * tl.y,          W + s * (f * tr.x - W), s * f * tr.y,
          W + s * (f * br.x - W), H + s * (f * br.y - H), s * f * bl.x,          H + s * (f * bl.y - H)};
}

}  // namespace velto::nodes::detail
