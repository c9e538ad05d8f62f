// The spot stage of the skin retouch node: detection hand-over, selection,
// mutual suppression, the fit of each spot's surroundings, the donor search,
// the AI patches of large spots and the repair brush, which replaces a spot
// by the fitted brightness of its surroundings plus texture from a nearby
// donor area (or deepens it when emphasis was asked for).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nodes/retouch/skin_retouch.h"

namespace velto::nodes::detail {

namespace {

struct RingPoint {
  float dx, dy, v, c[3];
};

// Pixel box of a circle around (cx, cy), clipped to the picture; empty when
// x0 > x1 or y0 > y1.
struct Box {
  int x0, y0, x1, y1;
};
Box circleBox(float cx, float cy, float radius, int width, int height) {
  return {std::max(0, static_cast<int>(std::floor(cx - radius))), std::max(0, static_cast<int>(std::floor(cy - radius))),
          std::min(width - 1, static_cast<int>(std::ceil(cx + radius))),
          std::min(height - 1, static_cast<int>(std::ceil(cy + radius)))};
}

int clampedIndex(float v, int size) { return std::clamp(static_cast<int>(v), 0, size - 1); }

// Robust plane through the ring samples: four fits, the weights renewed
// after each of the first three (full weight within 1.8 robust sigmas, none
// beyond 4, falling off between). Slopes count only from 24 samples on and
// are limited to a change of 0.15 across the heal radius; `level only`
// forces them to 0, which makes a robust weighted mean.
template <class Get>
PlaneFit robustSurroundFit(const std::vector<RingPoint>& ring, Get value, float healRadius, bool levelOnly) {
  const std::size_t n = ring.size();
  const bool sloped = !levelOnly && n >= 24;
  std::vector<float> weights(n, 1.0f);
  std::vector<float> residuals(n);
  PlaneFit fit;
  for (int pass = 0; pass < 4; ++pass) {
    PlaneSums sums;
    for (std::size_t j = 0; j < n; ++j) {
      if (weights[j] > 0.0f) sums.add(weights[j], sloped ? ring[j].dx : 0.0, sloped ? ring[j].dy : 0.0, value(ring[j]));
    }
    fit = sums.solve();
    if (!sloped) fit.slopeX = fit.slopeY = 0.0f;
    if (sloped) {
      const float tilt = std::hypot(fit.slopeX, fit.slopeY) * healRadius;
      if (tilt > 0.15f) {
        const float scale = 0.15f / tilt;
        fit.slopeX *= scale;
        fit.slopeY *= scale;
      }
    }
    if (pass == 3) break;
    for (std::size_t j = 0; j < n; ++j) {
      residuals[j] = std::fabs(value(ring[j]) - (fit.level + fit.slopeX * ring[j].dx + fit.slopeY * ring[j].dy));
    }
    std::vector<float> sorted = residuals;
    const float s = std::max(1.4826f * medianOf(sorted), 0.0001f);
    for (std::size_t j = 0; j < n; ++j) {
      const float r = residuals[j];
      weights[j] = r > 4.0f * s ? 0.0f : (r <= 1.8f * s ? 1.0f : 1.8f * s / r);
    }
  }
  return fit;
}

class SpotHealer {
 public:
  SpotHealer(runtime::EvalContext& ctx, SpotStage& st) : ctx_(ctx), st_(st) {}

  bool run() {
    std::vector<Blob> spots;
    if (st_.blemishAmount != 0.0f || st_.freckleAmount != 0.0f) {
      spots = detect();
      *st_.R = Plane();
      if (ctx_.isCancelled()) return false;
    } else {
      *st_.R = Plane();
    }
    st_.candidateCount = spots.size();
    std::vector<std::uint8_t> keep;
    SpotClassifyInput classify;
    classify.picture = st_.picture;
    classify.hasColor = st_.hasColor;
    classify.L = st_.L;
    classify.Lm = st_.Lm;
    classify.S = st_.S;
    classify.E = st_.E;
    classify.faceSize = st_.faceSize;
    classify.blemishWeight = st_.blemishWeight;
    classify.freckleWeight = st_.freckleWeight;
    classifySpots(ctx_, classify, spots, keep);
    const std::vector<float> neighbours = countNeighbours(ctx_, spots, keep, st_.faceSize, width(), height());
    std::vector<Blob> candidates = select(spots, keep, neighbours);
    suppress(candidates);
    aiFill();
    for (Blob& b : st_.kept) fitSurroundings(b);
    for (Blob& b : st_.kept) {
      if (!b.emphasise) findDonor(b);
    }
    patches_.assign(st_.kept.size(), SkinRetouchNode::AiPatch());
    if (aiOk_) {
      for (std::size_t i = 0; i < st_.kept.size(); ++i) {
        const Blob& b = st_.kept[i];
        if (b.large && !b.emphasise && b.hasDonor) makeAiPatch(b, patches_[i]);
      }
    }
    exclusion_ = {};
    brush();
    *st_.Lm = Plane();
    *st_.Lc = Plane();
    st_.count = 0;
    for (const Blob& b : st_.kept) st_.count += b.strength > 0.0f ? 1 : 0;
    return true;
  }

 private:
  int width() const { return st_.L->width; }
  int height() const { return st_.L->height; }

  std::vector<Blob> detect() {
    const float F = st_.faceSize;
    const float rMin = st_.rMin;
    const float rMax = st_.rMax;
    std::vector<Blob> spots = SkinRetouchNode::detectBlobs(ctx_, *st_.R, *st_.S, rMin, rMax);
    if (st_.largeSpots > 0 && st_.blemishAmount > 0.0f) {
      for (Blob b : SkinRetouchNode::detectBlobs(ctx_, *st_.R, *st_.S, 0.9f * rMax, std::max(0.032f * F, 2.0f * rMax))) {
        if (b.radius > rMax) {
          b.large = true;
          spots.push_back(b);
        }
      }
    }
    if (st_.blemishAmount > 0.0f) {
      std::vector<Blob> fine =
          SkinRetouchNode::detectBlobs(ctx_, *st_.L, *st_.S, rMin, std::max(0.005f * F, 1.5f * rMin));
      for (Blob& b : fine) {
        b.bright = true;
        spots.push_back(b);
      }
      const float lo = std::max(0.0036f * F, 1.5f * rMin);
      const float hi = std::max(0.0065f * F, 2.0f * rMin);
      if (1.2f * lo < hi) {
        // Fine spots by cells at least as wide as any mid radius, so a mid
        // spot only looks at the fine spots of the 3 x 3 cells around it.
        const float cell = 1.01f * hi + 1.0f;
        const int across = static_cast<int>(static_cast<float>(width()) / cell) + 1;
        const int down = static_cast<int>(static_cast<float>(height()) / cell) + 1;
        const auto cellOf = [cell](float v, int count) { return std::clamp(static_cast<int>(v / cell), 0, count - 1); };
        std::vector<std::vector<std::size_t>> cells(static_cast<std::size_t>(across) * static_cast<std::size_t>(down));
        for (std::size_t i = 0; i < fine.size(); ++i) {
          cells[static_cast<std::size_t>(cellOf(fine[i].y, down)) * static_cast<std::size_t>(across) +
                static_cast<std::size_t>(cellOf(fine[i].x, across))]
              .push_back(i);
        }
        for (Blob m : SkinRetouchNode::detectBlobs(ctx_, *st_.L, *st_.S, lo, hi)) {
          m.bright = true;
          const int cx = cellOf(m.x, across), cy = cellOf(m.y, down);
          bool covered = false;
          for (int y = std::max(cy - 1, 0); !covered && y <= std::min(cy + 1, down - 1); ++y) {
            for (int x = std::max(cx - 1, 0); !covered && x <= std::min(cx + 1, across - 1); ++x) {
              for (const std::size_t i : cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(across) + static_cast<std::size_t>(x)]) {
                const Blob& f = fine[i];
                const float dx = f.x - m.x, dy = f.y - m.y;
                if (f.radius < 0.75f * m.radius && dx * dx + dy * dy < m.radius * m.radius &&
                    f.response > 0.75f * m.response) {
                  covered = true;
                  break;
                }
              }
            }
          }
          if (!covered) spots.push_back(m);
        }
      }
    }
    return spots;
  }

  std::vector<Blob> select(const std::vector<Blob>& spots, const std::vector<std::uint8_t>& keep,
                           const std::vector<float>& neighbours) const {
    const float F = st_.faceSize;
    std::vector<Blob> candidates;
    for (std::size_t i = 0; i < spots.size(); ++i) {
      if (!keep[i]) continue;
      Blob b = spots[i];
      const float amount = b.isBlemish ? st_.blemishAmount : st_.freckleAmount;
      const float W = b.isBlemish ? st_.blemishWeight : st_.freckleWeight;
      float thr = b.isBlemish ? 0.065f - 0.042f * W : 0.065f - 0.045f * W;
      if (b.bright && thr < 0.05f) thr = 0.05f;
      if (b.radius < 0.0025f * F && !b.tinyOk) thr = std::max(thr, 0.12f);
      if (amount == 0.0f) continue;
      thr *= 1.0f + 0.35f * std::max(neighbours[i] - 6.0f, 0.0f);
      if (!(thr <= b.contrast)) continue;
      b.emphasise = amount < 0.0f;
      if (!(amount >= 0.0f || !b.bright)) continue;  // bright spots are never deepened
      const float w = smoothstep01((b.contrast - thr) / (0.5f * thr));
      if (amount < 0.0f) {
        b.strength = std::min(-amount, 2.0f) * w;
      } else if (b.isBlemish) {
        b.strength = std::min(1.25f * st_.blemishAmount, 1.0f) * w;
      } else {
        b.strength = std::min(st_.freckleAmount * w * (0.75f * st_.freckleWeight + 0.55f), 1.0f);
      }
      candidates.push_back(b);
    }
    std::sort(candidates.begin(), candidates.end(), blobBefore);
    return candidates;
  }

  void suppress(const std::vector<Blob>& candidates) {
    const auto sigmaMid = static_cast<float>(st_.sigmaMid);
    for (const Blob& c : candidates) {
      const bool dropped = std::any_of(st_.kept.begin(), st_.kept.end(), [&](const Blob& k) {
        const float dx = k.x - c.x, dy = k.y - c.y;
        const float d2 = dx * dx + dy * dy;
        const float a = 0.85f * std::max(k.radius, c.radius);
        const float b = 0.7f * (1.4f * sigmaMid + 1.25f * k.extent);
        return d2 < a * a || d2 < b * b;
      });
      if (!dropped) st_.kept.push_back(c);
    }
    const int w = width(), h = height();
    exclusion_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    for (Blob& b : st_.kept) {
      b.healRadius = 1.4f * sigmaMid + 1.25f * b.extent;
      const float reach = 0.9f * b.healRadius;
      const Box box = circleBox(b.x, b.y, reach, w, h);
      for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
          const float dx = static_cast<float>(x) - b.x, dy = static_cast<float>(y) - b.y;
          if (dx * dx + dy * dy <= reach * reach) exclusion_[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = 1;
        }
      }
    }
    st_.healWeight = Plane(w, h);
    st_.footprint = Plane(w, h);
    delta_ = Plane(w, h);
    if (st_.hasColor) st_.owner.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), -1);
  }

  void aiFill() {
    aiOk_ = false;
    if (st_.largeSpots != 2) return;
    const bool any = std::any_of(st_.kept.begin(), st_.kept.end(), [](const Blob& b) { return b.large && !b.emphasise; });
    if (!any) return;
    core::ImageBuffer mask = makeZeroMask(ctx_, st_.oneChannel);
    const int w = width(), h = height();
    for (const Blob& b : st_.kept) {
      if (!b.large || b.emphasise) continue;
      const float reach = 0.85f * b.healRadius;
      const Box box = circleBox(b.x, b.y, reach, w, h);
      for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
          const float dx = static_cast<float>(x) - b.x, dy = static_cast<float>(y) - b.y;
          if (dx * dx + dy * dy <= reach * reach) mask.setPixel(x, y, 0, 1.0f);
        }
      }
    }
    std::string message;
    aiOk_ = SkinRetouchNode::runLama(ctx_, *st_.picture, mask, aiResult_, message);
    if (!message.empty()) ctx_.addWarning(std::move(message));
  }

  float logChroma(int x, int y, int c) const {
    return flooredLog(st_.picture->pixel(x, y, c)) - st_.L->at(x, y);
  }

  void fitSurroundings(Blob& b) {
    const int w = width(), h = height();
    const float R = b.healRadius;
    const float inner = 1.12f * R;
    const float ringWidth = std::max(0.6f * R, 3.0f);
    std::vector<RingPoint> all, good;
    for (const float m : {1.0f, 1.8f, 3.0f}) {
      all.clear();
      good.clear();
      const float outer = inner + m * ringWidth;
      const Box box = circleBox(b.x, b.y, outer, w, h);
      for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
          const float dx = static_cast<float>(x) - b.x, dy = static_cast<float>(y) - b.y;
          const float d = std::sqrt(dx * dx + dy * dy);
          if (d < inner || d > outer) continue;
          RingPoint p{dx, dy, st_.Lm->at(x, y), {0.0f, 0.0f, 0.0f}};
          if (st_.hasColor) {
            for (int c = 0; c < 3; ++c) p.c[c] = logChroma(x, y, c);
          }
          all.push_back(p);
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
          if (exclusion_[i] == 0 && st_.S->values[i] > 0.2f) good.push_back(p);
        }
      }
      if (good.size() >= 60) break;
    }
    if (good.size() < 10) good = std::move(all);
    const int cx = clampedIndex(b.x, w), cy = clampedIndex(b.y, h);
    if (good.empty()) {
      b.level = st_.Lm->at(cx, cy);
      return;
    }
    const PlaneFit fit = robustSurroundFit(good, [](const RingPoint& p) { return p.v; }, R, false);
    b.level = fit.level;
    b.slopeX = fit.slopeX;
    b.slopeY = fit.slopeY;
    const float m = st_.Lm->at(cx, cy);
    const float c = st_.Lc->at(cx, cy) + 0.02f;
    // A dark spot is never filled in below its own smoothed luminance, a
    // bright one never above it.
    b.level = b.bright ? std::min({m, b.level, c}) : std::max(m, std::min(b.level, c));
    for (int k = 0; k < 3; ++k) {
      b.chroma[3 * k] = robustSurroundFit(good, [k](const RingPoint& p) { return p.c[k]; }, R, true).level;
    }
  }

  void findDonor(Blob& b) {
    const int w = width(), h = height();
    const float R = b.healRadius;
    const float D = 2.1f * R + 1.0f;
    const int stride = std::max(1, static_cast<int>(R / 6.0f));
    float best = FLT_MAX;
    for (int k = 0; k < 8; ++k) {
      const double angle = static_cast<double>(k) * 3.14159265358979323846 / 4.0;
      const float ox = std::round(static_cast<float>(D * std::cos(angle)));
      const float oy = std::round(static_cast<float>(D * std::sin(angle)));
      const float dcx = b.x + ox, dcy = b.y + oy;
      if (dcx - R < 0.0f || dcy - R < 0.0f || dcx + R > static_cast<float>(w - 1) || dcy + R > static_cast<float>(h - 1)) continue;
      double count = 0, excl = 0, skin = 0, lm = 0;
      for (int y = static_cast<int>(dcy - R); static_cast<float>(y) <= dcy + R; y += stride) {
        for (int x = static_cast<int>(dcx - R); static_cast<float>(x) <= dcx + R; x += stride) {
          const float dx = static_cast<float>(x) - dcx, dy = static_cast<float>(y) - dcy;
          if (dx * dx + dy * dy > R * R) continue;
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
          count += 1, excl += exclusion_[i], skin += st_.S->values[i], lm += st_.Lm->values[i];
        }
      }
      if (count == 0) continue;
      const float expected = b.level + ox * b.slopeX + oy * b.slopeY;
      const float score = std::fabs(static_cast<float>(lm / count) - expected) / 0.03f +
                          3.0f * static_cast<float>(excl / count) + 3.0f * (1.0f - static_cast<float>(skin / count));
      if (score < best) {
        best = score;
        b.donorDx = ox;
        b.donorDy = oy;
        b.hasDonor = true;
      }
    }
    if (!b.hasDonor) return;
    const float dcx = b.x + b.donorDx, dcy = b.y + b.donorDy;
    const Box box = circleBox(dcx, dcy, R, w, h);
    PlaneSums sums;
    std::vector<std::pair<float, float>> offsets;
    std::vector<float> values;
    for (int y = box.y0; y <= box.y1; ++y) {
      for (int x = box.x0; x <= box.x1; ++x) {
        const float dx = static_cast<float>(x) - dcx, dy = static_cast<float>(y) - dcy;
        if (dx * dx + dy * dy > R * R) continue;
        const float v = st_.L->at(x, y);
        sums.add(1.0, dx, dy, v);
        offsets.emplace_back(dx, dy);
        values.push_back(v);
      }
    }
    const PlaneFit fit = sums.solve();
    b.donorLevel = fit.level;
    b.donorSlopeX = fit.slopeX;
    b.donorSlopeY = fit.slopeY;
    if (values.size() > 8) {
      for (std::size_t j = 0; j < values.size(); ++j) {
        values[j] -= fit.level + fit.slopeX * offsets[j].first + fit.slopeY * offsets[j].second;
      }
      const float med = medianOf(values);
      for (float& v : values) v = std::fabs(v - med);
      b.donorNoise = 1.4826f * medianOf(values);
    }
  }

  // The donor texture at a pixel: L shifted by the donor offset minus the
  // donor disc's plane, with dx, dy measured from the spot centre.
  float donorTexture(const Blob& b, int x, int y) const {
    const int sx = std::clamp(x + static_cast<int>(b.donorDx), 0, width() - 1);
    const int sy = std::clamp(y + static_cast<int>(b.donorDy), 0, height() - 1);
    const float dx = static_cast<float>(x) - b.x, dy = static_cast<float>(y) - b.y;
    return st_.L->at(sx, sy) - (b.donorLevel + dx * b.donorSlopeX + dy * b.donorSlopeY);
  }

  void makeAiPatch(const Blob& b, SkinRetouchNode::AiPatch& patch) {
    const int w = width(), h = height();
    const float R = b.healRadius;
    const int pad = static_cast<int>(3.0 * st_.sigmaHeal) + 2 + static_cast<int>(R);
    const int px0 = std::max(0, static_cast<int>(b.x) - pad), px1 = std::min(w - 1, static_cast<int>(b.x) + pad);
    const int py0 = std::max(0, static_cast<int>(b.y) - pad), py1 = std::min(h - 1, static_cast<int>(b.y) + pad);
    const int pw = px1 - px0 + 1, ph = py1 - py0 + 1;
    if (pw < 1 || ph < 1) return;
    patch.x0 = px0;
    patch.y0 = py0;
    patch.radius = static_cast<int>(0.85f * R);
    const bool colour = aiResult_.desc.channels >= 3;
    Plane T1(pw, ph), T2(pw, ph);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        const int ix = px0 + x, iy = py0 + y;
        const float Y = colour ? 0.2126f * aiResult_.pixel(ix, iy, 0) + 0.7152f * aiResult_.pixel(ix, iy, 1) +
                                     0.0722f * aiResult_.pixel(ix, iy, 2)
                               : aiResult_.pixel(ix, iy, 0);
        T1.at(x, y) = flooredLog(Y);
        T2.at(x, y) = donorTexture(b, ix, iy);
      }
    }
    blurInPlace(ctx_, T1, st_.sigmaHeal);
    patch.donorLow = T2;
    blurInPlace(ctx_, patch.donorLow, st_.sigmaHeal);
    Plane wide = patch.donorLow;
    blurInPlace(ctx_, wide, 2.5 * st_.sigmaHeal);
    patch.donorBand = Plane(pw, ph);
    patch.donorHigh = Plane(pw, ph);
    for (std::size_t i = 0; i < T2.size(); ++i) {
      patch.donorBand.values[i] = patch.donorLow.values[i] - wide.values[i];
      patch.donorHigh.values[i] = T2.values[i] - patch.donorLow.values[i];
    }
    PlaneSums sums;
    const auto radius = static_cast<float>(patch.radius);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        const float dx = static_cast<float>(px0 + x) - b.x, dy = static_cast<float>(py0 + y) - b.y;
        if (dx * dx + dy * dy <= radius * radius) sums.add(1.0, dx, dy, T1.at(x, y));
      }
    }
    const PlaneFit fit = sums.solve();
    patch.aiDetail = std::move(T1);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        const float dx = static_cast<float>(px0 + x) - b.x, dy = static_cast<float>(py0 + y) - b.y;
        patch.aiDetail.at(x, y) -= fit.level + fit.slopeX * dx + fit.slopeY * dy;
      }
    }
    patch.valid = true;
  }

  void brush() {
    const int w = width(), h = height();
    Plane& L = *st_.L;
    const Plane& Lm = *st_.Lm;
    for (std::size_t k = 0; k < st_.kept.size(); ++k) {
      const Blob& b = st_.kept[k];
      const SkinRetouchNode::AiPatch& patch = patches_[k];
      const float R = b.healRadius;
      const float f = b.large ? 0.6f : 0.45f;
      const Box box = circleBox(b.x, b.y, R, w, h);
      for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
          const float dx = static_cast<float>(x) - b.x, dy = static_cast<float>(y) - b.y;
          const float d = std::sqrt(dx * dx + dy * dy);
          if (d > R) continue;
          const float wt = 1.0f - smoothstep01((d - f * R) / (R - f * R));
          if (!(wt > 0.0f)) continue;
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
          st_.footprint.values[i] = std::max(st_.footprint.values[i], wt);
          const float a = wt * b.strength * std::min(1.5f * st_.S->values[i] + 0.25f, 1.0f);
          if (!(std::fabs(st_.healWeight.values[i]) < a)) continue;
          st_.healWeight.values[i] = b.emphasise ? -a : a;
          const float target = b.level + dx * b.slopeX + dy * b.slopeY;
          if (b.emphasise) {
            delta_.values[i] = target - Lm.values[i];
          } else {
            float v = 0.0f;
            const int u = x - patch.x0, t = y - patch.y0;
            if (patch.valid && u >= 0 && t >= 0 && u < patch.aiDetail.width && t < patch.aiDetail.height) {
              const float q = smoothstep01((d / static_cast<float>(patch.radius) - 0.55f) / 0.45f);
              const float wAI = 1.0f - q;
              v = patch.donorHigh.at(u, t) + patch.donorLow.at(u, t) * (1.0f - wAI) +
                  wAI * (patch.aiDetail.at(u, t) + 0.06f * std::tanh(patch.donorBand.at(u, t) / 0.06f));
            } else if (b.hasDonor) {
              v = donorTexture(b, x, y);
            } else {
              v = 0.5f * (L.values[i] - Lm.values[i]);
            }
            const float lim = v > 0.0f ? std::max(2.5f * b.donorNoise, 0.05f) : std::max(3.0f * b.donorNoise, 0.08f);
            delta_.values[i] = lim * std::tanh(v / lim) + target - L.values[i];
          }
          if (st_.hasColor) st_.owner[i] = static_cast<std::int32_t>(k);
        }
      }
    }
    for (std::size_t i = 0; i < L.size(); ++i) {
      if (st_.healWeight.values[i] != 0.0f) L.values[i] += delta_.values[i] * st_.healWeight.values[i];
    }
    delta_ = Plane();
    patches_.clear();
    aiResult_ = core::ImageBuffer();
  }

  runtime::EvalContext& ctx_;
  SpotStage& st_;
  std::vector<std::uint8_t> exclusion_;
  Plane delta_;
  std::vector<SkinRetouchNode::AiPatch> patches_;
  core::ImageBuffer aiResult_;
  bool aiOk_ = false;
};

}  // namespace

bool runSpotStage(runtime::EvalContext& ctx, SpotStage& stage) { return SpotHealer(ctx, stage).run(); }

}  // namespace velto::nodes::detail
