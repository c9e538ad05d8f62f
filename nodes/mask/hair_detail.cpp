/*
 * Compares each pixel's colour with locally averaged background and foreground colours and moves
 * the guided alpha accordingly. Everything rests on one box mean read from a summed-area table, so
 * its cost does not grow with the radius. The background estimate has to run first, because its
 * colours and support are inputs of the detail stage, which derives the foreground, blends the
 * alpha and, with strand softness, fills gaps along the guide's structure. Both stages overwrite
 * the table and planes of the work set they are given, so one set cannot serve two calls at once.
 */
#include "nodes/mask/hair_detail.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/fresh_memory.h"

namespace velto::nodes::detail {

namespace {

// Growing swaps in a new buffer and drops the old values; otherwise old values stay in place.
// Callers must therefore write every element before reading it.
template <class T>
void fitVector(std::vector<T>& plane, std::size_t count) {
  if (plane.capacity() < count) {
    std::vector<T> fresh;
    fresh.reserve(count);
    // Has to come before the resize below, whose zero fill is the first write to the new memory.
    platform::prepareLargeBuffer(fresh.data(), count * sizeof(T));
    plane.swap(fresh);
  }
  plane.resize(count);
}

inline float length3(float a, float b, float c) { return std::sqrt(a * a + b * b + c * c); }

// One window row of the summed-area table: the means of columns [x0, x1) of
// dst's row, with the rows [y1, y2) of the table (stride w + 1).
inline void boxRow(const double* __restrict top, const double* __restrict bottom, float* __restrict out, int w,
                   int radius, double rows) {
  const int r = radius;
  // The row is split in three so that the middle loop needs no clamping. With w = 5 and r = 1, x =
  // 0 is left border, 1 to 3 are inside and 4 is right border.
  int x = 0;
  // Left border: the window starts at column 0.
  for (; x < w && x - r < 0; ++x) {
    const int x2 = std::min(x + r + 1, w);
    out[x] = static_cast<float>((bottom[x2] - top[x2] - bottom[0] + top[0]) / (rows * x2));
  }
  // Inside: full windows of 2r + 1 columns.
  const double full = rows * static_cast<double>(2 * r + 1);
  // When the plane is narrower than 2r + 1 this lies below r, so the middle loop is skipped and
  // the right loop, which clamps its start, finishes the row.
  const int insideEnd = w - r - 1;  // last x with x + r + 1 ≤ w
  for (; x <= insideEnd; ++x) {
    const std::size_t x1 = static_cast<std::size_t>(x - r);
    const std::size_t x2 = static_cast<std::size_t>(x + r + 1);
    out[x] = static_cast<float>((bottom[x2] - top[x2] - bottom[x1] + top[x1]) / full);
  }
  // Right border: the window ends at column w.
  for (; x < w; ++x) {
    const int x1 = std::max(x - r, 0);
    out[x] = static_cast<float>((bottom[w] - top[w] - bottom[x1] + top[x1]) / (rows * (w - x1)));
  }
}

}  // namespace

void fitPlane(std::vector<float>& plane, std::size_t count) { fitVector(plane, count); }
void fitPlane(std::vector<double>& plane, std::size_t count) { fitVector(plane, count); }

void integralBoxMean(const std::vector<float>& src, std::vector<float>& dst, int w, int h, int radius,
                     std::vector<double>& scratch) {
  const auto wide = static_cast<std::size_t>(w);
  const auto stride = wide + 1;
  fitPlane(dst, wide * static_cast<std::size_t>(h));
  if (w < 1 || h < 1) return;
  // A negative radius counts as 0, a window of the sample alone.
  const int r = std::max(radius, 0);
  fitPlane(scratch, stride * (static_cast<std::size_t>(h) + 1));
  // Entry (y, x) holds the sum of the rows before y and the columns before x. The 2 × 2 plane 1 2
  // / 3 4 gives the rows 0 0 0, 0 1 3 and 0 4 10. Doubles keep the small differences between large
  // sums accurate.
  double* table = scratch.data();
  // The table is reused between calls, so its zero row and zero column must be written afresh each
  // time.
  std::fill(table, table + stride, 0.0);
  for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) {
    const float* row = src.data() + y * wide;
    const double* above = table + y * stride;
    double* here = table + (y + 1) * stride;
    here[0] = 0.0;
    double running = 0.0;
    for (std::size_t x = 0; x < wide; ++x) {
      running += static_cast<double>(row[x]);
      here[x + 1] = above[x + 1] + running;
    }
  }
  for (int y = 0; y < h; ++y) {
    const int y1 = std::max(y - r, 0);
    const int y2 = std::min(y + r + 1, h);
    boxRow(table + static_cast<std::size_t>(y1) * stride, table + static_cast<std::size_t>(y2) * stride,
           dst.data() + static_cast<std::size_t>(y) * wide, w, r, static_cast<double>(y2 - y1));
  }
}

void estimateBackgroundColor(const std::vector<float>& maskD, const ColourPlanes& coloursD, int dw, int dh, int d4,
                             int ox, int oy, int ew, int eh, ColourPlanes& background, std::vector<float>& support,
                             HairDetailPlanes& work) {
  const std::size_t countD = static_cast<std::size_t>(dw) * static_cast<std::size_t>(dh);
  const std::size_t countH = static_cast<std::size_t>(ew) * static_cast<std::size_t>(eh);
  std::vector<float>& weight = work.plane[0];
  std::vector<float>& mean = work.plane[1];
  std::vector<float>& weighted = work.plane[2];
  fitPlane(weight, countD);
  fitPlane(weighted, countD);
  // Only pixels the mask leaves nearly clear count as background: weight 1 at mask 0, 0.5 at 0.125
  // and 0 from 0.25 up.
  for (std::size_t i = 0; i < countD; ++i) weight[i] = 1.0f - smoothStep01(4.0f * maskD[i]);
  // Cuts H out of a mean taken over D. Averaging over the larger rectangle first lets windows at
  // H's border see past it; H must lie wholly inside D.
  const auto crop = [&](std::vector<float>& to) {
    fitPlane(to, countH);
    for (int y = 0; y < eh; ++y) {
      const float* from = mean.data() + static_cast<std::size_t>(y + oy) * static_cast<std::size_t>(dw) +
                          static_cast<std::size_t>(ox);
      std::copy(from, from + ew, to.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(ew));
    }
  };
  integralBoxMean(weight, mean, dw, dh, d4, work.table);
  // The support is the weighted share of background in each window. It must be filled before the
  // colour loop, which divides by it.
  crop(support);
  for (std::size_t c = 0; c < 3; ++c) {
    const std::vector<float>& colour = coloursD[c];
    for (std::size_t i = 0; i < countD; ++i) weighted[i] = colour[i] * weight[i];
    integralBoxMean(weighted, mean, dw, dh, d4, work.table);
    crop(background[c]);
    std::vector<float>& b = background[c];
    // Dividing one mean by the other cancels the window size and leaves a weighted average colour.
    // Without background in the window the result is meaningless, close to black, and the detail
    // stage ignores it through the low support.
    for (std::size_t i = 0; i < countH; ++i) b[i] = b[i] / std::max(support[i], 0.000001f);
  }
}

// Works in order: likeness and evidence, foreground colour, alpha blend, then strand continuation.
// The inputs must not be planes of the work set, since those are overwritten, several of them more
// than once.
void recoverHairDetail(std::vector<float>& q, const std::vector<float>& p, const ColourPlanes& colours,
                       const ColourPlanes& background, const std::vector<float>& support, const std::vector<float>& guide,
                       int ew, int eh, int r, int d0, HairDetailPlanes& work, float detail,
                       float strandSoftness) {
  const std::size_t count = static_cast<std::size_t>(ew) * static_cast<std::size_t>(eh);
  const float s = clamp01(strandSoftness);
  // Fades in the lowering of alpha, the floor and the attenuation: detail 0.1 gives 0.5, and from
  // 0.2 on they act fully.
  const float g = smoothStep01(detail / 0.2f);
  const float gamma = 1.0f / (1.0f + 0.5f * s);
  const float lo = 0.05f - 0.015f * s;
  const float span = 1.0f - 2.0f * lo;
  const float k = 1.0f - 0.3f * s;
  const ColourPlanes& C = colours;
  const ColourPlanes& B = background;
  std::vector<double>& scratch = work.table;

  // Background likeness A and foreground evidence E.
  // Planes of the work set by role; a role whose plane is taken again later
  // is dead by then.
  std::vector<float>& likeness = work.plane[0];
  std::vector<float>& evidence = work.plane[1];
  std::vector<float>& evidenceMean = work.plane[2];
  std::vector<float>& weighted = work.plane[3];
  ColourPlanes F;  // the foreground colour, planes 4 to 6 lent for the stage
  std::vector<float>& maskMean = work.plane[7];
  std::vector<float>& mix = work.plane[8];
  std::vector<float>& strong = work.plane[9];
  // Swapping lends the buffers without copying. Each exit must swap them back, or the work set
  // loses its memory and the next block allocates again.
  for (std::size_t c = 0; c < 3; ++c) F[c].swap(work.plane[4 + c]);
  fitPlane(likeness, count);
  fitPlane(evidence, count);
  for (std::size_t i = 0; i < count; ++i) {
    // Colour distance in units of a tolerance that grows with the background's brightness: a
    // background of length 0.5 tolerates 0.044, which gives a ratio of 1.
    const float ratio = length3(C[0][i] - B[0][i], C[1][i] - B[1][i], C[2][i] - B[2][i]) /
                        (0.08f * length3(B[0][i], B[1][i], B[2][i]) + 0.004f);
    // Full likeness up to ratio k, none from 2k, so softness 1 narrows the range from 1 … 2 to 0.7
    // … 1.4. Pixels without background support get likeness 0.
    likeness[i] = (1.0f - smoothStep01((ratio - k) / k)) * smoothStep01((support[i] - 0.002f) / 0.008f);
    evidence[i] = smoothStep01(ratio - 1.0f) * smoothStep01((p[i] - 0.3f) / 0.4f);
  }

  // Foreground colour F, the evidence's mean Ē and the mask's local mean m̄.
  integralBoxMean(evidence, evidenceMean, ew, eh, d0, scratch);
  fitPlane(weighted, count);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < count; ++i) weighted[i] = C[c][i] * evidence[i];
    integralBoxMean(weighted, F[c], ew, eh, d0, scratch);
    // Weighted average again; where evidence is nearly absent the colour is unusable, and the
    // known factor below shuts it out.
    for (std::size_t i = 0; i < count; ++i) F[c][i] = F[c][i] / std::max(evidenceMean[i], 0.000001f);
  }
  integralBoxMean(p, maskMean, ew, eh, r, scratch);

  // Where fine strands mix with background: mix and strong.
  if (s > 0.0f) {
    // Takes over the evidence plane, whose values are no longer needed once F and the evidence
    // mean exist.
    std::vector<float>& likenessMean = evidence;
    integralBoxMean(likeness, likenessMean, ew, eh, 3, scratch);
    fitPlane(mix, count);
    fitPlane(strong, count);
    for (std::size_t i = 0; i < count; ++i) {
      const float a = likenessMean[i];
      // Zero in pure foreground or pure background, full for a mean likeness of 0.2 to 0.88. The
      // strong plane starts at 0.4, so a mean of 0.5 gives mix 1 and strong about 0.35.
      mix[i] = smoothStep01((a - 0.02f) / 0.18f) * smoothStep01((1.0f - a) / 0.12f);
      strong[i] = smoothStep01((a - 0.4f) / 0.25f) * mix[i];
    }
  }
  // The alpha pulled towards the colour mix of F and B, then held by the floor,
  // the attenuation and the inside lift.
  for (std::size_t i = 0; i < count; ++i) {
    float alpha = q[i];
    float f = 1.0f;
    // Both colour estimates need enough samples behind them: either mean at 0.002 or less gives 0,
    // and 0.01 or more counts fully.
    const float known = smoothStep01((support[i] - 0.002f) / 0.008f) * smoothStep01((evidenceMean[i] - 0.002f) / 0.008f);
    if (known > 0.0f) {
      const float d0c = F[0][i] - B[0][i];
      const float d1c = F[1][i] - B[1][i];
      const float d2c = F[2][i] - B[2][i];
      const float dd = d0c * d0c + d1c * d1c + d2c * d2c;
      // When F and B are nearly the same colour the mix cannot be solved reliably, so the pull
      // fades out with their squared distance.
      const float conf = known * smoothStep01((dd - 0.003f) / 0.027f);
      if (conf > 0.0f) {
        const float v0 = C[0][i] - B[0][i];
        const float v1 = C[1][i] - B[1][i];
        const float v2 = C[2][i] - B[2][i];
        const float dot = v0 * d0c + v1 * d1c + v2 * d2c;
        const float den = std::max(dd, 0.00000001f);
        const float projected = std::max(dot / den, 0.0f);
        const float vv = v0 * v0 + v1 * v1 + v2 * v2;
        // The distance from the line between B and F, relative to its length, lets an off-line
        // colour on F's side still count as covered. With B = (0, 0, 0), F = (1, 0, 0) and C =
        // (0.4, 0.5, 0), projected is 0.4, rho 0.5 and alphaE 0.5.
        const float rho = dot > 0.0f ? std::sqrt(std::max(vv - dot * dot / den, 0.0f) / den) : 0.0f;
        const float alphaE = std::min(std::max(projected, rho), 1.0f);
        float t = clamp01((alphaE - 0.05f) / 0.9f);
        // The mix and strong planes are filled only when s is positive, so they must not be read
        // otherwise.
        const float ws = s > 0.0f ? s * mix[i] : 0.0f;
        if (ws > 0.0f) {
          // Lifts partial coverage: at s = 1 an alphaE of 0.5 becomes 0.5 to the power 2/3, about
          // 0.63.
          const float u = std::pow(clamp01((alphaE - lo) / span), gamma);
          t = t + (u - t) * ws;
          // Lowers the floor below for partly covered pixels among strands, which it would
          // otherwise force back towards opaque.
          f = 1.0f + s * (u - 1.0f) * strong[i] * conf;
        }
        // Alpha may not rise where the mask is empty all around: no rise at a local mean of 0.005
        // or less, the full rise from 0.05.
        if (t > alpha) t = alpha + (t - alpha) * smoothStep01((maskMean[i] - 0.005f) / 0.045f);
        // Lowering reaches full strength at detail 0.2, raising follows detail itself. At detail
        // 0.5 and conf 1, alpha 0.2 with t 0.8 becomes 0.5, while 0.8 with t 0.2 becomes 0.2.
        const float w = t < alpha ? g : detail;
        alpha = alpha + conf * (t - alpha) * w;
      }
    }
    // Keeps pixels unlike the background opaque where the surrounding mask is mostly set, even if
    // no colour mix was known.
    const float floorValue = g * f * (1.0f - likeness[i]) * smoothStep01((maskMean[i] - 0.4f) / 0.2f);
    const float attenuation = 1.0f - (1.0f - smoothStep01((p[i] - 0.8f) / 0.15f)) * likeness[i] * g;
    // The lift is applied after the attenuation so that a mask of 0.99 or more stays at 1 even
    // where the colour resembles the background.
    q[i] = clamp01(std::max(std::max(alpha, floorValue) * attenuation, smoothStep01((p[i] - 0.95f) / 0.04f)));
  }
  const auto giveBack = [&] {
    for (std::size_t c = 0; c < 3; ++c) F[c].swap(work.plane[4 + c]);
  };
  if (!(s > 0.0f)) {
    giveBack();
    return;
  }

  // Strand continuation along the structure tensor of the guide; every lookup
  // reads the stage's alpha before this step.
  const auto wide = static_cast<std::size_t>(ew);
  // These planes and F are free only now that the alpha loop is done; moving this step earlier
  // would destroy its inputs.
  std::vector<float>& gxx = evidence;
  std::vector<float>& gxy = weighted;
  std::vector<float>& gyy = likeness;
  fitPlane(gxx, count);
  fitPlane(gxy, count);
  fitPlane(gyy, count);
  for (int y = 0; y < eh; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * wide;
    const std::size_t up = static_cast<std::size_t>(std::max(y - 1, 0)) * wide;
    const std::size_t down = static_cast<std::size_t>(std::min(y + 1, eh - 1)) * wide;
    for (int x = 0; x < ew; ++x) {
      const auto left = static_cast<std::size_t>(std::max(x - 1, 0));
      const auto right = static_cast<std::size_t>(std::min(x + 1, ew - 1));
      const auto xi = static_cast<std::size_t>(x);
      const float gx = (guide[row + right] - guide[row + left]) * 0.5f;
      const float gy = (guide[down + xi] - guide[up + xi]) * 0.5f;
      gxx[row + xi] = gx * gx;
      gxy[row + xi] = gx * gy;
      gyy[row + xi] = gy * gy;
    }
  }
  std::vector<float>& jxx = F[0];
  std::vector<float>& jxy = F[1];
  std::vector<float>& jyy = F[2];
  // Products are averaged rather than gradients, because the opposite gradients on the two sides
  // of a strand would cancel out.
  integralBoxMean(gxx, jxx, ew, eh, 2, scratch);
  integralBoxMean(gxy, jxy, ew, eh, 2, scratch);
  integralBoxMean(gyy, jyy, ew, eh, 2, scratch);

  std::vector<float>& alpha5 = evidenceMean;
  // Reading from a copy keeps a filled pixel from feeding its neighbours, which would make the
  // result depend on scan order.
  alpha5.assign(q.begin(), q.end());
  const float maxX = static_cast<float>(ew - 1);
  const float maxY = static_cast<float>(eh - 1);
  const auto at = [&](float fx, float fy) {
    // Written as comparisons so that a NaN lands on 0, never on an index.
    fx = fx > 0.0f ? (fx < maxX ? fx : maxX) : 0.0f;
    fy = fy > 0.0f ? (fy < maxY ? fy : maxY) : 0.0f;
    const float x0f = std::floor(fx);
    const float y0f = std::floor(fy);
    const int x0 = static_cast<int>(x0f);
    const int y0 = static_cast<int>(y0f);
    const int x1 = std::min(x0 + 1, ew - 1);
    const int y1 = std::min(y0 + 1, eh - 1);
    const float tx = fx - x0f;
    const float ty = fy - y0f;
    const float* r0 = alpha5.data() + static_cast<std::size_t>(y0) * wide;
    const float* r1 = alpha5.data() + static_cast<std::size_t>(y1) * wide;
    return (1.0f - ty) * ((1.0f - tx) * r0[x0] + tx * r0[x1]) + ty * ((1.0f - tx) * r1[x0] + tx * r1[x1]);
  };
  for (int y = 0; y < eh; ++y) {
    for (int x = 0; x < ew; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * wide + static_cast<std::size_t>(x);
      const float ws = s * mix[i];
      const float a5 = alpha5[i];
      if (!(ws > 0.0f) || !(a5 < 1.0f)) continue;
      const float dxy = jxx[i] - jyy[i];
      // Coherence is near 1 where the gradients share one axis and 0 where they have none; the
      // small constant makes flat areas 0. Filling starts above 0.2 and is full from 0.6.
      const float c = smoothStep01((std::sqrt(dxy * dxy + 4.0f * jxy[i] * jxy[i]) / (jxx[i] + jyy[i] + 0.000001f) - 0.2f) / 0.4f);
      if (!(c > 0.0f)) continue;
      const float theta = 0.5f * std::atan2(2.0f * jxy[i], dxy);
      // Theta is the gradient's angle, so the strand runs at right angles to it: a vertical strand
      // has theta 0 and direction (0, -1).
      const float dirX = std::sin(theta);
      const float dirY = -std::cos(theta);
      float forward = 0.0f;
      float backward = 0.0f;
      for (int step = 1; step <= 3; ++step) {
        const float kx = static_cast<float>(step) * dirX;
        const float ky = static_cast<float>(step) * dirY;
        forward = std::max(forward, at(static_cast<float>(x) + kx, static_cast<float>(y) + ky));
        backward = std::max(backward, at(static_cast<float>(x) - kx, static_cast<float>(y) - ky));
      }
      // Taking the weaker side demands alpha in both directions, so a strand's loose end is not
      // extended. With 0.8 ahead, 0.6 behind and 0.1 here, full weights give 0.6.
      const float mm = std::min(forward, backward);
      if (mm > a5) q[i] = a5 + ws * (mm - a5) * c;
    }
  }
  giveBack();
}

}  // namespace velto::nodes::detail
