// The per-candidate decision of the skin retouch node: is a detected blob a
// spot to treat? Looks at the pixels around it, rejects the obvious
// non-spots, fits the surrounding ring, then measures the spot with level
// and (failing that, for dark or red candidates) tilted detrending: noise,
// texture, colour, four sides, elongation and connected-region tests. Also
// the neighbour count that raises the threshold in clusters.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nodes/retouch/skin_retouch.h"

namespace velto::nodes::detail {

namespace {

struct DiscSample {
  float d, dx, dy, v;
  int px, py;
};

struct RingSample {
  float dx, dy, v, l1, l2;
};

// Robust sigma of a list: 1.4826 times the median absolute deviation from
// its median; 0 for an empty list. Reorders the list.
float robustSigma(std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  const float med = medianOf(values);
  for (float& v : values) v = std::fabs(v - med);
  return 1.4826f * medianOf(values);
}

// Larger over smaller eigenvalue of a weighted 2 x 2 covariance.
float eigenRatio(double sw, double sx, double sy, double sxx, double syy, double sxy) {
  const double mx = sx / sw;
  const double my = sy / sw;
  const double vx = sxx / sw - mx * mx;
  const double vy = syy / sw - my * my;
  const double cxy = sxy / sw - mx * my;
  const double half = 0.5 * (vx + vy);
  const double root = std::sqrt(std::max(0.0, half * half - (vx * vy - cxy * cxy)));
  return static_cast<float>((half + root) / std::max(half - root, 1e-6));
}

// The ring plane of one value (v or l1) with three passes of reweighting:
// samples beyond three robust sigmas drop out.
template <class Get>
PlaneFit robustRingFit(const std::vector<RingSample>& ring, Get value) {
  std::vector<float> weights(ring.size(), 1.0f);
  std::vector<float> residuals(ring.size());
  PlaneFit fit;
  for (int pass = 0; pass < 3; ++pass) {
    PlaneSums sums;
    for (std::size_t j = 0; j < ring.size(); ++j) {
      if (weights[j] > 0.0f) sums.add(weights[j], ring[j].dx, ring[j].dy, value(ring[j]));
    }
    fit = sums.solve();
    if (pass == 2) break;
    for (std::size_t j = 0; j < ring.size(); ++j) {
      residuals[j] = std::fabs(value(ring[j]) - (fit.level + fit.slopeX * ring[j].dx + fit.slopeY * ring[j].dy));
    }
    std::vector<float> sorted = residuals;
    const float sigma = std::max(1.4826f * medianOf(sorted), 1e-4f);
    for (std::size_t j = 0; j < ring.size(); ++j) weights[j] = residuals[j] <= 3.0f * sigma ? 1.0f : 0.0f;
  }
  return fit;
}

// One candidate's working data and its measurement.
struct Candidate {
  const SpotClassifyInput& in;
  Blob& blob;
  float s = 1.0f;
  float r = 0.0f;
  float rInner = 0.0f, rMid = 0.0f, rOuter = 0.0f;
  std::vector<DiscSample> disc;
  std::vector<RingSample> ring;
  double innerV = 0.0, innerL1 = 0.0, innerL2 = 0.0;
  int innerN = 0;
  PlaneFit fitV, fitC;

  Candidate(const SpotClassifyInput& input, Blob& b) : in(input), blob(b) {}

  bool midBright() const {
    const float F = in.faceSize;
    return blob.bright && r >= 0.0033f * F && r <= 0.0065f * F;
  }

  bool gather() {
    const Plane& L = *in.L;
    const int W = L.width;
    const int H = L.height;
    s = blob.bright ? -1.0f : 1.0f;
    r = blob.radius;
    rInner = std::max(0.75f * r, 1.0f);
    rMid = 1.6f * r + 1.0f;
    rOuter = 2.6f * r + 2.0f;
    const int y0 = std::max(0, static_cast<int>(std::floor(blob.y - rOuter)));
    const int y1 = std::min(H - 1, static_cast<int>(std::ceil(blob.y + rOuter)));
    const int x0 = std::max(0, static_cast<int>(std::floor(blob.x - rOuter)));
    const int x1 = std::min(W - 1, static_cast<int>(std::ceil(blob.x + rOuter)));
    if (y0 > y1 || x0 > x1) return false;
    double skinSum = 0.0;
    int n = 0;
    int nonSkin = 0;
    for (int py = y0; py <= y1; ++py) {
      for (int px = x0; px <= x1; ++px) {
        const float dx = static_cast<float>(px) - blob.x;
        const float dy = static_cast<float>(py) - blob.y;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (d > rOuter) continue;
        const float v = in.Lm->at(px, py);
        disc.push_back({d, dx, dy, v, px, py});
        if (d > rInner && d < rMid) continue;
        const float skin = in.S->at(px, py);
        skinSum += skin;
        ++n;
        if (skin < 0.4f && d >= rMid) ++nonSkin;
        float l1 = 0.0f, l2 = 0.0f;
        if (in.hasColor) {
          const float lr = flooredLog(in.picture->pixel(px, py, 0));
          const float lg = flooredLog(in.picture->pixel(px, py, 1));
          const float lb = flooredLog(in.picture->pixel(px, py, 2));
          l1 = lr - lg;
          l2 = lg - lb;
        }
        if (d <= rInner) {
          innerV += v, innerL1 += l1, innerL2 += l2;
          ++innerN;
        } else {
          ring.push_back({dx, dy, v, l1, l2});
        }
      }
    }
    if (innerN == 0 || ring.size() < 8 || n == 0) return false;
    if (skinSum / n < 0.5) return false;
    if (static_cast<double>(nonSkin) > 0.06 * static_cast<double>(ring.size())) return false;
    fitV = robustRingFit(ring, [](const RingSample& q) { return q.v; });
    fitC = robustRingFit(ring, [](const RingSample& q) { return q.l1; });
    return true;
  }

  bool measure(int mode) {
    const Plane& L = *in.L;
    const Plane& Lm = *in.Lm;
    const float F = in.faceSize;
    const bool mid = midBright();
    const float bV = mode == 0 ? 0.0f : fitV.slopeX, cV = mode == 0 ? 0.0f : fitV.slopeY;
    const float bC = mode == 0 ? 0.0f : fitC.slopeX, cC = mode == 0 ? 0.0f : fitC.slopeY;

    // 1. Ring residuals, overall and per quadrant.
    std::vector<float> resV, resC, ring2;
    std::vector<float> quadV[4], quadC[4];
    resV.reserve(ring.size());
    resC.reserve(ring.size());
    ring2.reserve(ring.size());
    for (const RingSample& q : ring) {
      const float rv = q.v - (bV * q.dx + cV * q.dy);
      const float rc = q.l1 - (bC * q.dx + cC * q.dy);
      const int quadrant = 2 * (q.dy >= 0.0f ? 1 : 0) + (q.dx >= 0.0f ? 1 : 0);
      resV.push_back(rv);
      resC.push_back(rc);
      quadV[quadrant].push_back(rv);
      quadC[quadrant].push_back(rc);
      ring2.push_back(q.l2);
    }
    // 2. Offsets of the inner disc's centre of mass on the tilt.
    double mdx = 0.0, mdy = 0.0;
    int count = 0;
    for (const DiscSample& p : disc) {
      if (p.d <= rInner) mdx += p.dx, mdy += p.dy, ++count;
    }
    float offV = 0.0f, offC = 0.0f;
    if (count > 0) {
      mdx /= count, mdy /= count;
      offV = static_cast<float>(bV * mdx + cV * mdy);
      offC = static_cast<float>(bC * mdx + cC * mdy);
    }
    // 3.–4. Levels and spreads of the ring.
    std::vector<float> scratch = resV;
    const float medV = medianOf(scratch);
    scratch = resV;
    float sigmaV = robustSigma(scratch);
    if (mid) {
      std::vector<float> lower;
      for (const float rv : resV) {
        if (rv <= medV) lower.push_back(medV - rv);
      }
      if (lower.size() > 5) sigmaV = std::min(sigmaV, 1.4826f * medianOf(lower));
    }
    scratch = resC;
    const float medC = medianOf(scratch);
    scratch = resC;
    const float sigmaC = robustSigma(scratch);
    const float med2 = medianOf(ring2);

    // 5. Radial profile and extent.
    {
      const int kMax = static_cast<int>(std::ceil(2.0f * rOuter));
      const int nb = kMax + 1;
      std::vector<double> sum(static_cast<std::size_t>(nb), 0.0);
      std::vector<int> cnt(static_cast<std::size_t>(nb), 0);
      for (const DiscSample& p : disc) {
        const int k = std::min(static_cast<int>(2.0f * p.d), kMax);
        sum[static_cast<std::size_t>(k)] += s * (medV - (p.v - (bV * p.dx + cV * p.dy)));
        ++cnt[static_cast<std::size_t>(k)];
      }
      float peak = 0.0f;
      const int peakBins = std::min(nb, static_cast<int>(2.0f * rInner) + 2);
      for (int k = 0; k < peakBins; ++k) {
        if (cnt[static_cast<std::size_t>(k)] > 0) {
          peak = std::max(peak, static_cast<float>(sum[static_cast<std::size_t>(k)] / cnt[static_cast<std::size_t>(k)]));
        }
      }
      float extent = r;
      if (peak > 0.0f) {
        extent = 2.2f * r;
        for (int k = 0; k < nb; ++k) {
          if (cnt[static_cast<std::size_t>(k)] == 0) continue;
          if (static_cast<float>(sum[static_cast<std::size_t>(k)] / cnt[static_cast<std::size_t>(k)]) < 0.3f * peak) {
            extent = (static_cast<float>(k) + 0.5f) * 0.5f;
            break;
          }
        }
      }
      extent = extent < 0.7f * r ? 0.7f * r : std::min(extent, 2.2f * r);
      if (blob.large) extent = std::max(extent, 1.5f * r);
      blob.extent = extent;
    }

    // 6.–7. Contrast, colour excess, score and class.
    const float innerVal = static_cast<float>(innerV / innerN) - offV;
    const float innerC = static_cast<float>(innerL1 / innerN) - offC;
    const float inner2 = static_cast<float>(innerL2 / innerN);
    const float contrast = s * (medV - innerVal);
    const float dRed = innerC - medC;
    const float dGB = inner2 - med2;
    float score = contrast;
    bool isRed = true;
    float weight = in.blemishWeight;
    if (!blob.bright) {
      score = contrast + 0.5f * std::max(dRed, 0.0f) + 0.5f * std::max(dGB, 0.0f);
      isRed = dRed > 0.012f && dRed > 2.5f * std::max(dGB, 0.0f);
      weight = isRed ? in.blemishWeight : in.freckleWeight;
    }
    if (mode == 1 && !(isRed && dRed >= 0.12f && score >= 0.18f)) return false;
    // 8. Mid-size bright spots must be clear and compact.
    if (mid && (contrast < 0.07f || blob.extent > 2.0f * r)) return false;
    // 9. Above the ring's noise; a weaker control asks for a clearer spot.
    const float factor = std::max(1.25f + 0.75f * (1.0f - weight), mid ? 1.5f : 0.0f);
    if (!(score > 0.0f && score >= sigmaV * factor)) return false;
    // 10. Textured rings.
    if (sigmaV > 0.3f) return false;
    if (sigmaV > 0.15f && score < sigmaV * (mid ? 1.5f : 2.5f)) return false;
    if (sigmaV > 0.06f && sigmaV <= 0.15f && score < sigmaV * (mid ? 1.5f : 2.0f)) return false;
    // 11. Noisy colour.
    if (sigmaC > 0.05f && std::max(dRed, dGB) < 2.5f * sigmaC && contrast < 0.8f * sigmaC) return false;
    // 12. Strong dark features (moles, nostrils, eye corners) are left alone.
    if (!blob.bright && contrast > (mode == 0 ? 0.3f : 0.4f) && r > 0.0035f * F) return false;
    // 13. The spot stands out against every side.
    const bool small = r <= 0.005f * F || mid;
    for (int q = 0; q < 4; ++q) {
      if (quadV[q].size() < 3) return false;
      const float qV = medianOf(quadV[q]);
      const float qC = medianOf(quadC[q]);
      float side = s * (qV - innerVal);
      float reference = contrast;
      if (!blob.bright) {
        side = (qV - innerVal) + 0.5f * std::max(innerC - qC, 0.0f);
        reference = contrast + 0.5f * std::max(dRed, 0.0f);
      }
      if (side < reference * (small ? 0.3f : 0.45f)) return false;
    }
    // 14. On a slope: fine detail and colour must set the spot apart.
    if (mode == 1) {
      double eIn = 0.0, eOut = 0.0;
      int nIn = 0, nOut = 0;
      for (const DiscSample& p : disc) {
        const float e = L.at(p.px, p.py) - Lm.at(p.px, p.py);
        if (p.d <= rInner) eIn += e * e, ++nIn;
        if (p.d >= rMid) eOut += e * e, ++nOut;
      }
      const float rmsIn = static_cast<float>(std::sqrt(eIn / std::max(nIn, 1)));
      const float rmsOut = static_cast<float>(std::sqrt(eOut / std::max(nOut, 1)));
      if (rmsIn / std::max(rmsOut, 1e-6f) < 1.35f || contrast > 0.4f) return false;
      for (int q = 0; q < 4; ++q) {
        if (innerC - medianOf(quadC[q]) < 0.4f * dRed) return false;
      }
    }
    // 15. Elongated structures are not spots.
    {
      const float reach = 1.5f * r + 1.0f;
      const int wy0 = std::max(0, static_cast<int>(blob.y - reach));
      const int wy1 = std::min(L.height - 1, static_cast<int>(blob.y + reach));
      const int wx0 = std::max(0, static_cast<int>(blob.x - reach));
      const int wx1 = std::min(L.width - 1, static_cast<int>(blob.x + reach));
      double sw = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (int py = wy0; py <= wy1; ++py) {
        for (int px = wx0; px <= wx1; ++px) {
          const float dx = static_cast<float>(px) - blob.x;
          const float dy = static_cast<float>(py) - blob.y;
          const float w = std::max(0.0f, s * (medV - (L.at(px, py) - (bV * dx + cV * dy))));
          if (!(w > 0.0f)) continue;
          sw += w, sx += w * dx, sy += w * dy, sxx += w * dx * dx, syy += w * dy * dy, sxy += w * dx * dy;
        }
      }
      if (sw > 0.0 && eigenRatio(sw, sx, sy, sxx, syy, sxy) > (mid ? 3.0f : 6.0f)) return false;
    }
    // 16. Bright spots are accepted here.
    if (blob.bright) {
      blob.isBlemish = true;
      blob.tinyOk = false;
      blob.contrast = score;
      return true;
    }
    // 17. Compact islands only: the region around the spot that is as dark
    // must neither reach the rim of its grid nor be elongated.
    if (mode == 0 && !blob.large && r <= 0.006f * F && !connectedRegionPasses(medV, contrast)) return false;
    // 18. Final colour test.
    const float excess = std::max(dRed, dGB);
    if (!(r < 0.0025f * F && score > 0.12f) && excess < 0.2f * contrast) return false;
    blob.tinyOk = excess > 0.6f * std::max(contrast, 0.005f);
    blob.contrast = score;
    blob.isBlemish = isRed;
    return true;
  }

  bool connectedRegionPasses(float medV, float contrast) const {
    const Plane& Lm = *in.Lm;
    const float F = in.faceSize;
    const float R = 4.0f * blob.extent < 10.0f ? 10.0f : std::min(4.0f * blob.extent, std::max(0.03f * F, 10.0f));
    const int Rc = static_cast<int>(std::ceil(R));
    const int side = 2 * Rc + 1;
    const int cx = static_cast<int>(std::round(blob.x));
    const int cy = static_cast<int>(std::round(blob.y));
    const float bV = fitV.slopeX, cV = fitV.slopeY;
    std::vector<std::uint8_t> set(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0);
    std::vector<std::uint8_t> reached(set.size(), 0);
    const auto index = [&](int i, int j) {
      return static_cast<std::size_t>(j + Rc) * static_cast<std::size_t>(side) + static_cast<std::size_t>(i + Rc);
    };
    for (int j = -Rc; j <= Rc; ++j) {
      for (int i = -Rc; i <= Rc; ++i) {
        if (static_cast<float>(i * i + j * j) > R * R) continue;
        const int px = std::clamp(cx + i, 0, Lm.width - 1);
        const int py = std::clamp(cy + j, 0, Lm.height - 1);
        const float tilt = bV * (static_cast<float>(cx + i) - blob.x) + cV * (static_cast<float>(cy + j) - blob.y);
        if (s * (medV - (Lm.at(px, py) - tilt)) > 0.4f * contrast) set[index(i, j)] = 1;
      }
    }
    const int rs = static_cast<int>(std::ceil(std::max(0.75f * r, 1.0f)));
    std::vector<std::pair<int, int>> stack;
    for (int j = -Rc; j <= Rc; ++j) {
      for (int i = -Rc; i <= Rc; ++i) {
        if (i * i + j * j <= rs * rs && set[index(i, j)] && !reached[index(i, j)]) {
          reached[index(i, j)] = 1;
          stack.emplace_back(i, j);
        }
      }
    }
    double n = 0, si = 0, sj = 0, sii = 0, sjj = 0, sij = 0;
    bool touchesEdge = false;
    const float edge = (R - 1.5f) * (R - 1.5f);
    while (!stack.empty()) {
      const auto [i, j] = stack.back();
      stack.pop_back();
      n += 1, si += i, sj += j, sii += i * i, sjj += j * j, sij += i * j;
      if (static_cast<float>(i * i + j * j) > edge) touchesEdge = true;
      for (int dj = -1; dj <= 1; ++dj) {
        for (int di = -1; di <= 1; ++di) {
          const int ni = i + di, nj = j + dj;
          if (ni < -Rc || ni > Rc || nj < -Rc || nj > Rc) continue;
          const std::size_t k = index(ni, nj);
          if (set[k] && !reached[k]) {
            reached[k] = 1;
            stack.emplace_back(ni, nj);
          }
        }
      }
    }
    if (n <= 6) return true;
    float limit = 4.0f;
    if (in.E && !in.E->empty()) {
      const int ex = std::clamp(cx, 0, in.E->width - 1);
      const int ey = std::clamp(cy, 0, in.E->height - 1);
      if (in.E->at(ex, ey) > 0.12f) limit = 2.5f;
    }
    return !touchesEdge && !(eigenRatio(n, si, sj, sii, sjj, sij) > limit);
  }
};

}  // namespace

void classifySpots(core::ComputeContext& ctx, const SpotClassifyInput& in, std::vector<Blob>& candidates,
                   std::vector<std::uint8_t>& keep) {
  keep.assign(candidates.size(), 0);
  ctx.parallelFor(candidates.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Candidate c(in, candidates[i]);
      if (!c.gather()) continue;
      bool accepted = c.measure(0);
      if (!accepted && !candidates[i].bright) accepted = c.measure(1);
      keep[i] = accepted ? 1 : 0;
    }
  });
}

std::vector<float> countNeighbours(core::ComputeContext& ctx, const std::vector<Blob>& candidates,
                                   const std::vector<std::uint8_t>& keep, float faceSize, int width, int height) {
  const float cell = std::max(0.04f * faceSize, 8.0f);
  const int gridW = static_cast<int>(static_cast<float>(width) / cell) + 1;
  const int gridH = static_cast<int>(static_cast<float>(height) / cell) + 1;
  const float smallRadius = 0.003f * faceSize;
  std::vector<std::vector<std::size_t>> grid(static_cast<std::size_t>(gridW) * static_cast<std::size_t>(gridH));
  const auto cellOf = [&](const Blob& b, int& gx, int& gy) {
    gx = std::clamp(static_cast<int>(b.x / cell), 0, gridW - 1);
    gy = std::clamp(static_cast<int>(b.y / cell), 0, gridH - 1);
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!keep[i] || !(candidates[i].radius < smallRadius)) continue;
    int gx = 0, gy = 0;
    cellOf(candidates[i], gx, gy);
    grid[static_cast<std::size_t>(gy) * static_cast<std::size_t>(gridW) + static_cast<std::size_t>(gx)].push_back(i);
  }
  std::vector<float> neighbours(candidates.size(), 0.0f);
  ctx.parallelFor(candidates.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!keep[i] || !(candidates[i].radius < smallRadius)) continue;
      int gx = 0, gy = 0;
      cellOf(candidates[i], gx, gy);
      std::size_t total = 0;
      for (int y = std::max(gy - 1, 0); y <= std::min(gy + 1, gridH - 1); ++y) {
        for (int x = std::max(gx - 1, 0); x <= std::min(gx + 1, gridW - 1); ++x) {
          total += grid[static_cast<std::size_t>(y) * static_cast<std::size_t>(gridW) + static_cast<std::size_t>(x)].size();
        }
      }
      neighbours[i] = static_cast<float>(total) - 1.0f;
    }
  });
  return neighbours;
}

}  // namespace velto::nodes::detail
