/*
 * Reduces an image to a small blurred brightness plane, picks its strongest edges and derives from
 * them the angle by which the content is skewed. The three steps run in that order, each fed by
 * the result of the one before, and share no other state. Empty results pass through without an
 * error: an image without pixels gives an empty plane, which gives no points, which give no angle.
 * Non-finite pixels are kept out at the edge step, so the histogram and the angle scores work on
 * finite magnitudes.
 */
#include "nodes/transform/autoalign/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The angle candidates are spaced by this many degrees.
constexpr double kAngleStep = 0.1;

}  // namespace

float encodedLuminance(const float* pixel, int channels) noexcept {
  const float r = pixel[0];
  const float g = channels >= 2 ? pixel[1] : pixel[0];
  const float b = channels >= 3 ? pixel[2] : pixel[0];
  float l = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  if (!(l > 0.0f)) l = 0.0f;  // NaN too
  // The sRGB curve: a straight line near black, a power of 1/2.4 above it. There is no upper
  // limit, so luminance above 1 gives values above 1.
  return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 0.41666666f) - 0.055f;
}

AnalysisPlane buildAnalysisPlane(core::ComputeContext& ctx, const DenseImage& input) {
  AnalysisPlane plane;
  const int W = input.width;
  const int H = input.height;
  const int C = input.channels;
  if (W < 1 || H < 1 || C < 1 || input.pixels.empty()) return plane;
  // Integer division rounded up: a longer side of 1024 gives 1, and 3000 gives (3000 + 1023) /
  // 1024 = 3, so 3000 × 2000 becomes 1000 × 666.
  const int f = std::max(1, (std::max(W, H) + 1023) / 1024);
  plane.factor = f;
  // Rounds down, so up to factor − 1 columns at the right edge do not enter the plane; the same
  // holds for the rows below. A side shorter than the factor still gives one pixel.
  plane.width = std::max(1, W / f);
  plane.height = std::max(1, H / f);
  const auto pw = static_cast<std::size_t>(plane.width);
  const auto ph = static_cast<std::size_t>(plane.height);
  std::vector<float> raw(pw * ph);
  const double area = static_cast<double>(f) * f;
  // Each task writes only its own rows of `raw`, so no locking is needed.
  ctx.parallelFor(ph, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t Y = y0; Y < y1; ++Y) {
      for (std::size_t X = 0; X < pw; ++X) {
        double sum = 0.0;
        for (int j = 0; j < f; ++j) {
          // The clamp matters only for a side shorter than the factor. With a height of 2 and a
          // factor of 3 the rows read are 0, 1 and 1, so the sum still has factor² terms and
          // dividing by `area` gives a true mean.
          const std::size_t y = std::min<std::size_t>(H - 1, Y * f + j);
          for (int i = 0; i < f; ++i) {
            const std::size_t x = std::min<std::size_t>(W - 1, X * f + i);
            sum += encodedLuminance(input.pixels.data() + (y * W + x) * C, C);
          }
        }
        raw[Y * pw + X] = static_cast<float>(sum / area);
      }
    }
  });
  // The binomial blur, rows into a temporary plane, then columns back.
  constexpr float kWeights[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
  std::vector<float> rows(raw.size());
  const auto clampIndex = [](std::ptrdiff_t i, std::size_t n) {
    return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(n) - 1));
  };
  for (std::size_t y = 0; y < ph; ++y) {
    for (std::size_t x = 0; x < pw; ++x) {
      float v = 0.0f;
      // Indices beyond the edge repeat the edge pixel. As the weights add up to 1, a flat area
      // keeps its value right up to the border and no false edge appears there.
      for (int k = 0; k < 5; ++k) v += kWeights[k] * raw[y * pw + clampIndex(static_cast<std::ptrdiff_t>(x) + k - 2, pw)];
      rows[y * pw + x] = v;
    }
  }
  plane.values.resize(raw.size());
  for (std::size_t y = 0; y < ph; ++y) {
    for (std::size_t x = 0; x < pw; ++x) {
      float v = 0.0f;
      for (int k = 0; k < 5; ++k) v += kWeights[k] * rows[clampIndex(static_cast<std::ptrdiff_t>(y) + k - 2, ph) * pw + x];
      plane.values[y * pw + x] = v;
    }
  }
  return plane;
}

std::vector<FrameEdgePoint> collectEdgePoints(const AnalysisPlane& plane, double edgePercentile) {
  std::vector<FrameEdgePoint> points;
  const int w = plane.width;
  const int h = plane.height;
  // The Sobel window needs a neighbour on each side, so a plane under 3 pixels either way has no
  // interior point.
  if (w < 3 || h < 3 || plane.values.size() < static_cast<std::size_t>(w) * h) return points;
  const auto p = [&](int x, int y) { return plane.values[static_cast<std::size_t>(y) * w + x]; };
  float maxMag = 0.0f;
  for (int y = 1; y <= h - 2; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      const float gx = (p(x + 1, y - 1) + 2 * p(x + 1, y) + p(x + 1, y + 1)) - (p(x - 1, y - 1) + 2 * p(x - 1, y) + p(x - 1, y + 1));
      const float gy = (p(x - 1, y + 1) + 2 * p(x, y + 1) + p(x + 1, y + 1)) - (p(x - 1, y - 1) + 2 * p(x, y - 1) + p(x + 1, y - 1));
      const float magnitude = std::sqrt(gx * gx + gy * gy);
      // An infinite or NaN pixel gives no point: an infinite magnitude would
      // make every histogram bin below it NaN.
      if (!(magnitude > 1e-6f) || !std::isfinite(magnitude)) continue;
      points.push_back({float(x), float(y), gx, gy, magnitude});
      maxMag = std::max(maxMag, magnitude);
    }
  }
  if (points.empty()) return points;
  std::vector<std::uint32_t> histogram(1024, 0);
  for (const FrameEdgePoint& pt : points) {
    // Magnitudes are binned relative to the strongest: half of it falls into bin 511, the
    // strongest itself into bin 1023.
    const float bin = std::trunc(pt.magnitude / maxMag * 1023.0f);
    ++histogram[static_cast<std::size_t>(std::clamp(bin, 0.0f, 1023.0f))];
  }
  const double wanted = edgePercentile * static_cast<double>(points.size());
  // How many of the weakest points the threshold should pass over: 1000 points at 0.9 give 900.
  // The limit to the point count keeps the target reachable for percentiles above 1; zero,
  // negative or NaN gives 0 and keeps all points.
  const std::size_t target =
      wanted > 0.0 ? static_cast<std::size_t>(std::min(wanted, static_cast<double>(points.size()))) : 0;
  std::size_t k = 1023;
  std::size_t running = 0;
  for (std::size_t b = 0; b < histogram.size(); ++b) {
    running += histogram[b];
    if (running >= target) {
      k = b;
      break;
    }
  }
  // The lower edge of bin `k`, so the points in that bin stay and more than the wanted share can
  // survive. It cannot exceed `maxMag`, so the strongest point remains.
  const float t = maxMag * (static_cast<float>(k) / 1023.0f);
  std::erase_if(points, [t](const FrameEdgePoint& pt) { return !(pt.magnitude >= t && pt.magnitude > 0.0f); });
  return points;
}

std::optional<double> estimateSkewAngle(const std::vector<FrameEdgePoint>& points, int width, int height,
                                        double angleRange) {
  // Beyond a half turn the candidate list would only grow, never help.
  if (width < 2 || height < 2 || points.empty() || !(std::fabs(angleRange) <= 180.0)) return std::nullopt;
  // A range of 5° gives n = 100, hence 101 candidates including both ends. At least 2 leaves one
  // candidate with neighbours on both sides for the parabola.
  const long long n = std::max(2LL, std::llround(2.0 * angleRange / kAngleStep));
  const double diag = std::sqrt(double(width) * width + double(height) * height);
  // A projection of a plane point lies within ± the diagonal. Adding the diagonal makes it a bin
  // index from 0 to twice that length.
  const auto bins = static_cast<std::size_t>(std::ceil(2.0 * diag)) + 2;
  std::vector<double> column(bins);
  std::vector<double> row(bins);
  std::vector<double> score(static_cast<std::size_t>(n) + 1);
  const auto binOf = [&](double q) {
    const double b = std::trunc(diag + q);
    return static_cast<std::size_t>(std::clamp(b, 0.0, static_cast<double>(bins - 1)));
  };
  for (long long i = 0; i <= n; ++i) {
    const double a = (-angleRange + kAngleStep * static_cast<double>(i)) * kPi / 180.0;
    const double s = std::sin(a);
    const double c = std::cos(a);
    std::fill(column.begin(), column.end(), 0.0);
    std::fill(row.begin(), row.end(), 0.0);
    for (const FrameEdgePoint& p : points) {
      const double m2 = static_cast<double>(p.magnitude) * p.magnitude;
      // Mostly horizontal gradients belong to upright edges and are projected across the columns,
      // the others across the rows; a tie counts as upright.
      if (std::fabs(p.gx) >= std::fabs(p.gy)) {
        column[binOf(c * p.x - s * p.y)] += m2;
      } else {
        row[binOf(s * p.x + c * p.y)] += m2;
      }
    }
    double sum = 0.0;
    // Squaring rewards concentration: a weight of 10 in one bin scores 100, spread over ten bins
    // only 10. The score therefore peaks where edges run along an axis.
    for (std::size_t b = 0; b < bins; ++b) sum += column[b] * column[b] + row[b] * row[b];
    score[static_cast<std::size_t>(i)] = sum;
  }
  std::size_t best = 0;
  double total = 0.0;
  for (std::size_t i = 0; i < score.size(); ++i) {
    if (score[i] > score[best]) best = i;
    total += score[i];
  }
  const double mean = total / static_cast<double>(score.size());
  // The best score must reach 1.2 times the mean: with a mean of 100, a best of 119 gives no
  // angle.
  if (!(mean > 0.0) || score[best] < 1.2 * mean) return std::nullopt;
  double k = static_cast<double>(best);
  if (best > 0 && best < static_cast<std::size_t>(n)) {
    // The peak of a parabola through the best score and its neighbours. Scores of 80, 100 and 90
    // give −5 / −30, about 0.17 of a step towards the higher neighbour. A winner at either end has
    // only one neighbour and stays as it is.
    const double den = score[best - 1] - 2.0 * score[best] + score[best + 1];
    if (std::fabs(den) > 1e-12) k += 0.5 * (score[best - 1] - score[best + 1]) / den;
  }
  return -angleRange + kAngleStep * k;
}

}  // namespace velto::nodes::detail
