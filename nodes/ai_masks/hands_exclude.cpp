#include "nodes/ai_masks/hands_exclude.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/hair_planes.h"
#include "nodes/ai_masks/mask_rows.h"
#include "nodes/vision/shape_distance.h"

namespace velto::nodes::detail::hands_exclude {

namespace {

using matte_detail::Plane;
using Point = std::pair<float, float>;

float cross(const Point& o, const Point& a, const Point& b) {
  return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
}

bool anyAbove(const Plane& p, float limit) {
  return std::any_of(p.values.begin(), p.values.end(), [limit](float v) { return v > limit; });
}

}  // namespace

Plane downsampleChannel(runtime::EvalContext& ctx, const core::ImageBuffer& image, int channel, int width,
                        int height) {
  if (width <= 0 || height <= 0) return Plane{};
  Plane out = matte_detail::filledPlane(width, height, 0.0f);
  const int W = image.desc.width;
  const int H = image.desc.height;
  if (W < 1 || H < 1 || channel < 0 || channel >= image.desc.channels ||
      image.tiles.size() != static_cast<std::size_t>(image.tilesAcross()) * static_cast<std::size_t>(image.tilesDown())) {
    return out;
  }
  const float sx = static_cast<float>(W) / static_cast<float>(width);
  const float sy = static_cast<float>(H) / static_cast<float>(height);
  const int stepX = std::clamp(static_cast<int>(std::ceil(sx)), 1, 6);
  const int stepY = std::clamp(static_cast<int>(std::ceil(sy)), 1, 6);
  std::vector<int> columns(static_cast<std::size_t>(width) * static_cast<std::size_t>(stepX));
  for (int ox = 0; ox < width; ++ox) {
    for (int i = 0; i < stepX; ++i) {
      const float at = sx * ((static_cast<float>(i) + 0.5f) / static_cast<float>(stepX) + static_cast<float>(ox));
      columns[static_cast<std::size_t>(ox) * static_cast<std::size_t>(stepX) + static_cast<std::size_t>(i)] =
          std::clamp(static_cast<int>(at), 0, W - 1);
    }
  }
  const float inv = 1.0f / static_cast<float>(stepX * stepY);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t oy = begin; oy < end; ++oy) {
      float* to = out.values.data() + oy * static_cast<std::size_t>(width);
      for (int j = 0; j < stepY; ++j) {
        const float at = sy * ((static_cast<float>(j) + 0.5f) / static_cast<float>(stepY) + static_cast<float>(oy));
        const int y = std::clamp(static_cast<int>(at), 0, H - 1);
        for (int ox = 0; ox < width; ++ox) {
          const int* cols = columns.data() + static_cast<std::size_t>(ox) * static_cast<std::size_t>(stepX);
          float s = 0.0f;
          for (int i = 0; i < stepX; ++i) s += image.pixel(cols[i], y, channel);
          to[ox] += s;
        }
      }
      for (int ox = 0; ox < width; ++ox) to[ox] *= inv;
    }
  });
  return out;
}

std::vector<Point> convexHull(std::vector<Point> points) {
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() <= 2) return points;
  std::vector<Point> hull;
  hull.reserve(points.size() * 2);
  for (const Point& p : points) {
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0.0f) hull.pop_back();
    hull.push_back(p);
  }
  const std::size_t lower = hull.size() + 1;
  for (std::size_t i = points.size() - 1; i-- > 0;) {
    while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), points[i]) <= 0.0f) hull.pop_back();
    hull.push_back(points[i]);
  }
  hull.pop_back();
  return hull;
}

Plane rasterizeHands(const std::vector<vision::HandPose>& hands, int width, int height, float minConfidence) {
  Plane out = matte_detail::filledPlane(width, height, 0.0f);
  if (out.values.empty()) return out;
  for (const vision::HandPose& hand : hands) {
    std::vector<Point> points;
    for (const vision::HandJoint& joint : hand.joints) {
      if (!(joint.confidence >= minConfidence)) continue;
      const float x = joint.x * static_cast<float>(width);
      const float y = joint.y * static_cast<float>(height);
      if (std::isfinite(x) && std::isfinite(y)) points.emplace_back(x, y);
    }
    if (points.size() < 4) continue;
    float minX = points[0].first, maxX = minX, minY = points[0].second, maxY = minY;
    for (const Point& p : points) {
      minX = std::min(minX, p.first);
      maxX = std::max(maxX, p.first);
      minY = std::min(minY, p.second);
      maxY = std::max(maxY, p.second);
    }
    const float D = std::hypot(maxX - minX, maxY - minY);
    const std::vector<Point> hull = convexHull(points);
    if (hull.size() < 3) continue;
    const float m = 0.12f * D;
    const float f = std::max(0.08f * D, 1.0f);
    const int x0 = clampedFloor(static_cast<double>(minX) - m - f, 0, width);
    const int x1 = clampedCeil(static_cast<double>(maxX) + m + f, -1, width - 1);
    const int y0 = clampedFloor(static_cast<double>(minY) - m - f, 0, height);
    const int y1 = clampedCeil(static_cast<double>(maxY) + m + f, -1, height - 1);
    if (x0 > x1 || y0 > y1) continue;
    const std::size_t n = hull.size();
    for (int y = y0; y <= y1; ++y) {
      const float py = static_cast<float>(y) + 0.5f;
      for (int x = x0; x <= x1; ++x) {
        const float px = static_cast<float>(x) + 0.5f;
        float d = 3.4028235e38f;
        bool inside = true;
        for (std::size_t i = 0; i < n; ++i) {
          const Point& a = hull[i];
          const Point& b = hull[(i + 1) % n];
          d = std::min(d, segmentDistance(px, py, a.first, a.second, b.first, b.second));
          const float ex = b.first - a.first;
          const float ey = b.second - a.second;
          if ((py - a.second) * ex - (px - a.first) * ey < 0.0f) inside = false;
        }
        const float s = inside ? -d : d;
        const float value = 1.0f - hair_detail::smooth(0.0f, 1.0f, (s - (m - f)) / (2.0f * f));
        float& to = out.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
        to = std::max(to, value);
      }
    }
  }
  return out;
}

HandMask handExclusionMask(runtime::EvalContext& ctx, const core::ImageBuffer& bodySkin,
                           const core::ImageBuffer& faceSkin, const vision::HandPoseResult& hands, float faceWidth) {
  HandMask result;
  const int W = bodySkin.desc.width;
  const int H = bodySkin.desc.height;
  result.imageWidth = W;
  result.imageHeight = H;
  if (W < 1 || H < 1) return result;
  const float scale = std::min(1024.0f / static_cast<float>(std::max(W, H)), 1.0f);
  const int pw = std::max(roundedPixels(static_cast<double>(static_cast<float>(W) * scale)), 8);
  const int ph = std::max(roundedPixels(static_cast<double>(static_cast<float>(H) * scale)), 8);
  if (!hands.ok || hands.hands.empty()) return result;

  const Plane handPlane = rasterizeHands(hands.hands, pw, ph, 0.2f);
  if (!anyAbove(handPlane, 0.0f)) return result;
  const Plane a = downsampleChannel(ctx, bodySkin, 0, pw, ph);
  const Plane b = downsampleChannel(ctx, faceSkin, 0, pw, ph);
  if (!a.wellFormed() || !b.wellFormed()) return result;
  Plane product = matte_detail::filledPlane(pw, ph, 0.0f);
  for (std::size_t i = 0; i < product.values.size(); ++i) {
    const float av = a.values[i];
    const float bv = b.values[i];
    const float candidate = hair_detail::smooth(0.0f, 1.0f, (av - 0.3f) / 0.3f) *
                            (av <= bv ? 1.0f - hair_detail::smooth(0.0f, 1.0f, (bv - 0.35f) / 0.3f) : 1.0f);
    product.values[i] = handPlane.values[i] * candidate;
  }
  if (!anyAbove(product, 0.05f)) return result;

  float f = faceWidth * scale;
  if (!(f >= 8.0f)) f = 8.0f;
  const int longest = std::max(pw, ph);
  const int r = std::min(std::max(roundedPixels(static_cast<double>(f) * 0.05), 2), longest);
  Plane closed = matte_detail::dilatePlane(ctx, product, r);
  for (float& v : closed.values) v = 1.0f - v;
  closed = matte_detail::dilatePlane(ctx, closed, r);
  for (std::size_t i = 0; i < closed.values.size(); ++i) {
    const float c = 1.0f - closed.values[i];
    closed.values[i] = std::max(c * handPlane.values[i], product.values[i]);
  }
  const int r2 = std::min(std::max(roundedPixels(static_cast<double>(f) * 0.012), 1), longest);
  closed = matte_detail::dilatePlane(ctx, closed, r2);
  result.plane = matte_detail::boxMeanPlane(ctx, closed, std::max(r2 / 2, 1));
  return result;
}

float handValueAt(const HandMask& mask, int x, int y) noexcept {
  const Plane& p = mask.plane;
  if (!p.wellFormed() || mask.imageWidth < 1 || mask.imageHeight < 1) return 0.0f;
  const float fx = (static_cast<float>(x) + 0.5f) / static_cast<float>(mask.imageWidth) * static_cast<float>(p.width) - 0.5f;
  const float fy =
      (static_cast<float>(y) + 0.5f) / static_cast<float>(mask.imageHeight) * static_cast<float>(p.height) - 0.5f;
  return samplePlaneBilinear(p, fx, fy);
}

void removeHands(runtime::EvalContext& ctx, core::ImageBuffer& mask, const HandMask& hands) {
  const int W = mask.desc.width;
  const int H = mask.desc.height;
  if (!hands.plane.wellFormed() || W < 1 || H < 1 || mask.desc.channels != 4) return;
  const WritableMask out(mask);
  ctx.parallelFor(static_cast<std::size_t>(H), [&](std::size_t begin, std::size_t end) {
    for (std::size_t yy = begin; yy < end; ++yy) {
      const int y = static_cast<int>(yy);
      for (int x = 0; x < W; ++x) {
        const float keep = 1.0f - handValueAt(hands, x, y);
        float* p = out.at(x, y);
        p[0] *= keep;
        p[1] *= keep;
        p[2] *= keep;
      }
    }
  });
}

}  // namespace velto::nodes::detail::hands_exclude
