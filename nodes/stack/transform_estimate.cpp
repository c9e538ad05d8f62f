// Robust fitting of a shift, similarity or homography to point pairs.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

#include "nodes/stack/stitching.h"

namespace velto::nodes {

namespace {

// The fewest pairs that determine each model: a pair gives two equations, against 2 unknowns for a
// shift, 4 for a similarity and 8 for a homography. The default branch must agree with the one in
// fitTransform, or samples would be too small for the fit.
int sampleSize(TransformModel model) {
  switch (model) {
    case TransformModel::Shift:
      return 1;
    case TransformModel::Similarity:
      return 2;
    default:
      return 4;
  }
}

// The mean displacement is the least-squares shift: displacements (2, 0) and (4, 2) give (3, 1).
ModelFit fitShift(const std::vector<PointCorrespondence>& c, const std::vector<int>& indices) {
  ModelFit fit;
  if (indices.empty()) return fit;
  double tx = 0.0;
  double ty = 0.0;
  for (int i : indices) {
    const PointCorrespondence& p = c[static_cast<std::size_t>(i)];
    tx += p.xB - p.xA;
    ty += p.yB - p.yA;
  }
  const auto k = static_cast<double>(indices.size());
  fit.matrix = {1.0, 0.0, tx / k, 0.0, 1.0, ty / k, 0.0, 0.0, 1.0};
  fit.ok = true;
  return fit;
}

// Closed-form least squares on centred points, where a is scale times cosine and b scale times
// sine. A points (0, 0), (2, 0) against B points (0, 0), (0, 4) give D = 2, sa = 0, sb = 4, so a =
// 0 and b = 2: a quarter turn at double size.
ModelFit fitSimilarity(const std::vector<PointCorrespondence>& c, const std::vector<int>& indices) {
  ModelFit fit;
  if (indices.size() < 2) return fit;
  double cxA = 0.0, cyA = 0.0, cxB = 0.0, cyB = 0.0;
  for (int i : indices) {
    const PointCorrespondence& p = c[static_cast<std::size_t>(i)];
    cxA += p.xA;
    cyA += p.yA;
    cxB += p.xB;
    cyB += p.yB;
  }
  const auto k = static_cast<double>(indices.size());
  cxA /= k;
  cyA /= k;
  cxB /= k;
  cyB /= k;
  double D = 0.0, sa = 0.0, sb = 0.0;
  for (int i : indices) {
    const PointCorrespondence& p = c[static_cast<std::size_t>(i)];
    const double dxA = p.xA - cxA, dyA = p.yA - cyA, dxB = p.xB - cxB, dyB = p.yB - cyB;
    D += dxA * dxA + dyA * dyA;
    sa += dxA * dxB + dyA * dyB;
    sb += dxA * dyB - dyA * dxB;
  }
  // D is the spread of the A points; when they coincide, rotation and scale are undetermined. The
  // negated comparison also rejects NaN.
  if (!(D >= 1e-9)) return fit;
  const double a = sa / D;
  const double b = sb / D;
  // The translation terms send A's centroid exactly onto B's.
  fit.matrix = {a, -b, cxB - a * cxA + b * cyA, b, a, cyB - b * cxA - a * cyA, 0.0, 0.0, 1.0};
  fit.ok = true;
  return fit;
}

struct Normalisation {
  double cx = 0.0;
  double cy = 0.0;
  double f = 1.0;
  Matrix3 matrix() const { return {f, 0.0, -f * cx, 0.0, f, -f * cy, 0.0, 0.0, 1.0}; }
};

// Moves the centroid to the origin and scales the mean distance from it to sqrt(2), which keeps
// the normal equations of fitHomography well conditioned for large pixel coordinates. Indices must
// not be empty, since the sums are divided by their count.
template <class X, class Y>
Normalisation normalisation(const std::vector<PointCorrespondence>& c, const std::vector<int>& indices, X x, Y y) {
  Normalisation n;
  const auto k = static_cast<double>(indices.size());
  for (int i : indices) {
    n.cx += x(c[static_cast<std::size_t>(i)]);
    n.cy += y(c[static_cast<std::size_t>(i)]);
  }
  n.cx /= k;
  n.cy /= k;
  double r = 0.0;
  for (int i : indices) r += std::hypot(x(c[static_cast<std::size_t>(i)]) - n.cx, y(c[static_cast<std::size_t>(i)]) - n.cy);
  r /= k;
  // Coinciding points have no spread to scale by, so they are only shifted. A mean distance of 100
  // gives a factor of about 0.0141.
  n.f = r <= 1e-9 ? 1.0 : std::sqrt(2.0) / r;
  return n;
}

Matrix3 multiply(const Matrix3& x, const Matrix3& y) {
  Matrix3 p{};
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += x[static_cast<std::size_t>(r * 3 + k)] * y[static_cast<std::size_t>(k * 3 + col)];
      p[static_cast<std::size_t>(r * 3 + col)] = sum;
    }
  }
  return p;
}

// Fixes the last matrix element at 1 and solves for the other eight by least squares in normalised
// coordinates.
ModelFit fitHomography(const std::vector<PointCorrespondence>& c, const std::vector<int>& indices) {
  ModelFit fit;
  if (indices.size() < 4) return fit;
  const Normalisation na = normalisation(c, indices, [](const PointCorrespondence& p) { return p.xA; },
                                         [](const PointCorrespondence& p) { return p.yA; });
  const Normalisation nb = normalisation(c, indices, [](const PointCorrespondence& p) { return p.xB; },
                                         [](const PointCorrespondence& p) { return p.yB; });
  // Normal equations, summed one row at a time, so memory does not grow with the number of pairs.
  double N[8][8] = {};
  double g[8] = {};
  auto accumulate = [&N, &g](const double (&r)[8], double value) {
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) N[i][j] += r[i] * r[j];
      g[i] += r[i] * value;
    }
  };
  for (int i : indices) {
    const PointCorrespondence& p = c[static_cast<std::size_t>(i)];
    const double u = na.f * (p.xA - na.cx), v = na.f * (p.yA - na.cy);
    const double u2 = nb.f * (p.xB - nb.cx), v2 = nb.f * (p.yB - nb.cy);
    // The projection u2 = (h0 u + h1 v + h2) / (h6 u + h7 v + 1), multiplied by its denominator,
    // becomes linear in h. The residual minimised is therefore an algebraic one, not the pixel
    // distance collectInliers measures.
    const double rx[8] = {u, v, 1.0, 0.0, 0.0, 0.0, -u * u2, -v * u2};
    const double ry[8] = {0.0, 0.0, 0.0, u, v, 1.0, -u * v2, -v * v2};
    accumulate(rx, u2);
    accumulate(ry, v2);
  }
  // Gauss-Jordan elimination with partial pivoting.
  for (int j = 0; j < 8; ++j) {
    int pivot = j;
    for (int r = j + 1; r < 8; ++r) {
      if (std::fabs(N[r][j]) > std::fabs(N[pivot][j])) pivot = r;
    }
    // No usable pivot means the pairs do not fix all eight unknowns, for example when points
    // repeat or lie on one line. The fit then stays not ok.
    if (!(std::fabs(N[pivot][j]) >= 1e-12)) return fit;
    if (pivot != j) {
      for (int k = 0; k < 8; ++k) std::swap(N[pivot][k], N[j][k]);
      std::swap(g[pivot], g[j]);
    }
    // Clearing the column above the pivot as well as below leaves a diagonal system, so no back
    // substitution is needed.
    for (int r = 0; r < 8; ++r) {
      if (r == j) continue;
      const double q = N[r][j] / N[j][j];
      if (q == 0.0) continue;
      for (int k = j; k < 8; ++k) N[r][k] -= q * N[j][k];
      g[r] -= q * g[j];
    }
  }
  double h[8];
  for (int i = 0; i < 8; ++i) h[i] = g[i] / N[i][i];
  const Matrix3 hn = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0};
  // hn links normalised points, so the product reads from right to left: normalise A, apply hn,
  // undo B's normalisation.
  fit.matrix = multiply(multiply(detail::invertHomography(nb.matrix()), hn), na.matrix());
  fit.ok = true;
  return fit;
}

}  // namespace

ModelFit fitTransform(TransformModel model, const std::vector<PointCorrespondence>& correspondences,
                      const std::vector<int>& indices) {
  switch (model) {
    case TransformModel::Shift:
      return fitShift(correspondences, indices);
    case TransformModel::Similarity:
      return fitSimilarity(correspondences, indices);
    default:
      return fitHomography(correspondences, indices);
  }
}

// The threshold is inclusive, and a distance that is NaN fails the comparison and leaves its pair
// out.
std::vector<int> collectInliers(const Matrix3& matrix, const std::vector<PointCorrespondence>& correspondences,
                                double threshold) {
  std::vector<int> inliers;
  for (std::size_t i = 0; i < correspondences.size(); ++i) {
    const PointCorrespondence& p = correspondences[i];
    const detail::MappedPoint m = detail::mapThroughHomography(matrix, p.xA, p.yA);
    if (std::hypot(m.x - p.xB, m.y - p.yB) <= threshold) inliers.push_back(static_cast<int>(i));
  }
  return inliers;
}

// Runs all the iterations without stopping early; best and bestMatrix change together, so the
// returned inliers are those of the returned matrix.
TransformEstimate estimateTransform(const std::vector<PointCorrespondence>& correspondences, TransformModel model,
                                    int iterations, double threshold) {
  const int s = sampleSize(model);
  const auto n = correspondences.size();
  if (n < static_cast<std::size_t>(s) || iterations <= 0) return {};

  std::mt19937_64 generator(0xC0FFEEC0FFEEull);
  // Masking and rejecting gives uniform indices: for n = 10 the mask is 15 and draws of 10 to 15
  // are thrown away, whereas a modulo would favour low indices. It also avoids
  // std::uniform_int_distribution, whose results differ between standard libraries.
  const int bits = std::bit_width(static_cast<std::uint64_t>(n - 1));
  const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::vector<int> sample;
  std::vector<int> best;
  Matrix3 bestMatrix = kIdentityMatrix3;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    sample.clear();
    if (static_cast<std::size_t>(s) < n) {
      while (sample.size() < static_cast<std::size_t>(s)) {
        const std::uint64_t value = generator() & mask;
        if (value >= n) continue;
        const int index = static_cast<int>(value);
        // A repeated index is drawn again, as a duplicate adds no equation. The loop can finish
        // because s is below n here.
        if (std::find(sample.begin(), sample.end(), index) == sample.end()) sample.push_back(index);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) sample.push_back(static_cast<int>(i));
    }
    const ModelFit fit = fitTransform(model, correspondences, sample);
    // A degenerate sample still uses up its iteration.
    if (!fit.ok) continue;
    std::vector<int> inliers = collectInliers(fit.matrix, correspondences, threshold);
    // Strictly greater, so the earliest of equally good samples wins.
    if (inliers.size() > best.size()) {
      best = std::move(inliers);
      bestMatrix = fit.matrix;
    }
  }
  if (best.size() < static_cast<std::size_t>(s)) return {};

  const ModelFit refit = fitTransform(model, correspondences, best);
  if (refit.ok) {
    std::vector<int> inliers = collectInliers(refit.matrix, correspondences, threshold);
    // The refit averages over the whole consensus set, so it wins ties, but it is dropped if it
    // loses support: with 40 inliers before and 38 after, the sample's matrix stays.
    if (inliers.size() >= best.size()) {
      best = std::move(inliers);
      bestMatrix = refit.matrix;
    }
  }
  TransformEstimate estimate;
  estimate.ok = true;
  estimate.matrix = bestMatrix;
  estimate.inliers = std::move(best);
  return estimate;
}

}  // namespace velto::nodes
