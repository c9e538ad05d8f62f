// Blob detection of the skin retouch node: a difference-of-Gaussians scale
// space on a box-reduced copy of the signal, a threshold on the
// scale-normalised response, non-maximum suppression over space and the
// neighbouring scales, and a skin-weight gate. Also the small numerical
// pieces the spot stages share (median, plane solve, priority order).
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "nodes/retouch/skin_retouch.h"

namespace velto::nodes::detail {

namespace {

constexpr float kMinResponse = 0.006f;
constexpr float kMinWeight = 0.3f;
constexpr int kLevels = 7;  // difference levels; one more Gaussian level

}  // namespace

bool blobBefore(const Blob& a, const Blob& b) {
  const float pa = a.contrast * a.radius;
  const float pb = b.contrast * b.radius;
  if (pa != pb) return pa > pb;
  if (a.y != b.y) return a.y < b.y;
  return a.x < b.x;
}

float medianOf(std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

PlaneFit PlaneSums::solve() const {
  PlaneFit fit;
  if (!(w > 0.0)) return fit;
  const double det = w * (wxx * wyy - wxy * wxy) - wx * (wx * wyy - wxy * wy) + wy * (wx * wxy - wxx * wy);
  if (std::fabs(det) < 1e-9 * std::max(1.0, wyy * w * wxx)) {
    fit.level = static_cast<float>(wv / w);
    return fit;
  }
  const double a = wv * (wxx * wyy - wxy * wxy) - wx * (wxv * wyy - wxy * wyv) + wy * (wxv * wxy - wxx * wyv);
  const double b = w * (wxv * wyy - wyv * wxy) - wv * (wx * wyy - wxy * wy) + wy * (wx * wyv - wxv * wy);
  const double c = w * (wxx * wyv - wxy * wxv) - wx * (wx * wyv - wxv * wy) + wv * (wx * wxy - wxx * wy);
  fit.level = static_cast<float>(a / det);
  fit.slopeX = static_cast<float>(b / det);
  fit.slopeY = static_cast<float>(c / det);
  return fit;
}

std::vector<Blob> SkinRetouchNode::detectBlobs(core::ComputeContext& ctx, const Plane& signal, const Plane& weight,
                                               float rMin, float rMax) {
  const float s = rMin / 1.4142135f;
  const int f = std::max(1, static_cast<int>(std::floor(s / 1.25f)));
  const float k = std::pow(rMax / rMin, 0.16666667f);
  float sigma[kLevels + 1];
  for (int i = 0; i <= kLevels; ++i) sigma[i] = s * std::pow(k, static_cast<float>(i)) / static_cast<float>(f);

  const Plane W = downsample(ctx, weight, f);
  std::vector<Plane> D(kLevels);
  {
    // Each Gaussian level is an incremental blur of the previous one; a
    // difference level is formed as soon as both of its levels exist, so at
    // most two Gaussian levels are held.
    Plane previous = blurred(ctx, downsample(ctx, signal, f), sigma[0]);
    for (int i = 0; i < kLevels; ++i) {
      const float radicand = std::max(0.0f, sigma[i + 1] * sigma[i + 1] - sigma[i] * sigma[i]);
      Plane next = blurred(ctx, previous, std::sqrt(radicand));
      Plane& d = previous;  // overwritten in place: the level is not needed any more
      for (std::size_t j = 0; j < d.size(); ++j) d.values[j] = (d.values[j] - next.values[j]) / (k - 1.0f);
      D[static_cast<std::size_t>(i)] = std::move(d);
      previous = std::move(next);
    }
  }
  const int gw = W.width;
  const int gh = W.height;
  if (gw < 3 || gh < 3) return {};

  std::vector<std::vector<Blob>> rows(static_cast<std::size_t>(gh));
  ctx.parallelFor(static_cast<std::size_t>(gh), [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const int y = static_cast<int>(row);
      if (y < 1 || y > gh - 2) continue;
      for (int x = 1; x < gw - 1; ++x) {
        if (!(W.at(x, y) >= kMinWeight)) continue;
        float best = kMinResponse;
        int level = -1;
        for (int i = 0; i < kLevels; ++i) {
          const float v = D[static_cast<std::size_t>(i)].at(x, y);
          if (v > best) best = v, level = i;
        }
        if (level < 0) continue;
        const Plane& Di = D[static_cast<std::size_t>(level)];
        // Neighbours before the point in raster order win ties, so a plateau
        // keeps its first point.
        bool maximum = Di.at(x - 1, y - 1) < best && Di.at(x, y - 1) < best && Di.at(x + 1, y - 1) < best &&
                       Di.at(x - 1, y) < best && !(Di.at(x + 1, y) > best) && !(Di.at(x - 1, y + 1) > best) &&
                       !(Di.at(x, y + 1) > best) && !(Di.at(x + 1, y + 1) > best);
        for (int j = std::max(0, level - 1); maximum && j <= std::min(kLevels - 1, level + 1); ++j) {
          if (j == level) continue;
          const Plane& Dj = D[static_cast<std::size_t>(j)];
          for (int yy = y - 1; maximum && yy <= y + 1; ++yy) {
            for (int xx = x - 1; xx <= x + 1; ++xx) {
              if (Dj.at(xx, yy) > best) {
                maximum = false;
                break;
              }
            }
          }
        }
        if (!maximum) continue;
        Blob b;
        b.x = static_cast<float>(f) * (static_cast<float>(x) + 0.5f) - 0.5f;
        b.y = static_cast<float>(f) * (static_cast<float>(y) + 0.5f) - 0.5f;
        b.radius = sigma[level] * 1.4142135f * static_cast<float>(f);
        b.response = best;
        rows[row].push_back(b);
      }
    }
  });
  std::vector<Blob> result;
  for (std::vector<Blob>& r : rows) result.insert(result.end(), r.begin(), r.end());
  return result;
}

}  // namespace velto::nodes::detail
