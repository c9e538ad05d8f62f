#include "nodes/ai_masks/hair_helpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "nodes/filter/min_max_filter.h"

namespace velto::nodes::detail::hair_detail {

core::ImageBuffer planeToImage(const Plane& plane, core::BufferPool& pool) {
  core::ImageDesc desc;
  desc.width = plane.width;
  desc.height = plane.height;
  desc.channels = 4;
  core::ImageBuffer image(desc, pool);
  if (plane.width < 1 || plane.height < 1 || !plane.wellFormed()) return image;
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < image.tilesAcross(); ++tx) {
      float* data = image.mutableTile(tx, ty)->mutableData();
      const int columns = std::min(core::kTileSize, plane.width - core::kTileSize * tx);
      const int rows = std::min(core::kTileSize, plane.height - core::kTileSize * ty);
      for (int r = 0; r < rows; ++r) {
        const float* from = plane.values.data() +
                            static_cast<std::size_t>(core::kTileSize * ty + r) * static_cast<std::size_t>(plane.width) +
                            static_cast<std::size_t>(core::kTileSize * tx);
        float* to = data + static_cast<std::size_t>(r) * core::kTileSize * 4;
        for (int c = 0; c < columns; ++c) {
          to[4 * c] = from[c];
          to[4 * c + 1] = from[c];
          to[4 * c + 2] = from[c];
          to[4 * c + 3] = 1.0f;
        }
      }
    }
  }
  return image;
}

}  // namespace velto::nodes::detail::hair_detail

namespace velto::nodes::detail {

using hair_detail::clamp01;
using hair_detail::Plane;
using hair_detail::smooth;

namespace {

// Pixel bound of a fraction of a side: floor or ceil of f × size, NaN as 0,
// kept within int.
int scaledBound(float f, int size, bool up) {
  const double v = static_cast<double>(f) * size;
  if (!(v == v)) return 0;
  const double r = up ? std::ceil(v) : std::floor(v);
  return static_cast<int>(std::clamp(r, -1.0, static_cast<double>(size) + 1.0));
}

bool isEntryBlank(char c) { return c == ' ' || c == '\t' || c == ','; }
bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The longest run of digits and points at `pos`, read as the longest prefix
// that is a decimal number; false for an empty run or one without such a
// prefix. `pos` moves past the whole run.
bool readEntryNumber(const std::string& entry, std::size_t& pos, float& value) {
  const std::size_t start = pos;
  while (pos < entry.size() && isNumberChar(entry[pos])) ++pos;
  if (pos == start) return false;
  const auto [ptr, ec] = std::from_chars(entry.data() + start, entry.data() + pos, value, std::chars_format::fixed);
  return ec == std::errc() && ptr != entry.data() + start;
}

void skipEntryBlanks(const std::string& entry, std::size_t& pos) {
  while (pos < entry.size() && isEntryBlank(entry[pos])) ++pos;
}

}  // namespace

core::ImageBuffer cropImage(runtime::EvalContext& ctx, const core::ImageBuffer& image, const std::array<float, 4>& rect) {
  const int W = image.desc.width;
  const int H = image.desc.height;
  const int px0 = std::clamp(scaledBound(rect[0], W, false), 0, std::max(W - 1, 0));
  const int py0 = std::clamp(scaledBound(rect[1], H, false), 0, std::max(H - 1, 0));
  const int cx = scaledBound(rect[2], W, true);
  const int cy = scaledBound(rect[3], H, true);
  const int px1 = cx > px0 ? std::min(W, cx) : px0 + 1;
  const int py1 = cy > py0 ? std::min(H, cy) : py0 + 1;
  core::ImageDesc desc = image.desc;
  desc.width = W < 1 ? 0 : px1 - px0;
  desc.height = H < 1 ? 0 : py1 - py0;
  core::ImageBuffer out(desc, ctx.bufferPool());
  if (desc.width < 1 || desc.height < 1 || desc.channels < 1 || desc.channels > 4) return out;
  const int channels = desc.channels;
  // Rows of one task may share a tile with another task's rows, so each task
  // takes its tiles for writing once, before the parallel loop, here.
  for (int ty = 0; ty < out.tilesDown(); ++ty) {
    for (int tx = 0; tx < out.tilesAcross(); ++tx) out.mutableTile(tx, ty)->mutableData();
  }
  ctx.parallelFor(static_cast<std::size_t>(desc.height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t yy = begin; yy < end; ++yy) {
      const int y = static_cast<int>(yy);
      for (int x = 0; x < desc.width; ++x) {
        core::Tile* t = out.tiles[static_cast<std::size_t>(y / core::kTileSize) * static_cast<std::size_t>(out.tilesAcross()) +
                                  static_cast<std::size_t>(x / core::kTileSize)]
                            .get();
        float* to = t->data + (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize +
                               static_cast<std::size_t>(x % core::kTileSize)) *
                                  static_cast<std::size_t>(channels);
        for (int c = 0; c < channels; ++c) to[c] = image.pixel(px0 + x, py0 + y, c);
      }
    }
  });
  return out;
}

Plane personFromClasses(const hair_detail::ClassGrid& grid) {
  Plane p = grid.background;
  for (float& v : p.values) v = clamp01(1.0f - v);
  return p;
}

Plane personGate(runtime::EvalContext& ctx, const Plane& person, int width, int height) {
  Plane b = person;
  for (float& v : b.values) v = v > 0.3f ? 1.0f : 0.0f;
  if (b.wellFormed()) b.values = squareMinMaxFilter(ctx, b.values, b.width, b.height, 1, 12, MinMax::Max);
  return matte_detail::resizePlane(matte_detail::boxMeanPlane(b, 6), width, height);
}

Plane chamferDistance(const Plane& mask) {
  Plane d = mask;
  const int w = mask.width;
  const int h = mask.height;
  if (!mask.wellFormed()) return d;
  for (float& v : d.values) v = v > 0.5f ? 1e9f : 0.0f;
  auto at = [&](int x, int y) -> float {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0.0f;
    return d.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float& v = d.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
      if (v == 0.0f) continue;
      v = std::min({v, at(x - 1, y) + 3.0f, at(x, y - 1) + 3.0f, at(x - 1, y - 1) + 4.0f, at(x + 1, y - 1) + 4.0f});
    }
  }
  for (int y = h - 1; y >= 0; --y) {
    for (int x = w - 1; x >= 0; --x) {
      float& v = d.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
      if (v == 0.0f) continue;
      v = std::min({v, at(x + 1, y) + 3.0f, at(x, y + 1) + 3.0f, at(x + 1, y + 1) + 4.0f, at(x - 1, y + 1) + 4.0f});
    }
  }
  for (float& v : d.values) v /= 3.0f;
  return d;
}

std::vector<std::pair<int, int>> pickSpreadPoints(const Plane& distance, int count, float minValue) {
  std::vector<std::pair<int, int>> points;
  const int w = distance.width;
  const int h = distance.height;
  if (w < 1 || h < 1 || !distance.wellFormed()) return points;
  float best = minValue - 0.000001f;
  bool any = false;
  std::pair<int, int> first{0, 0};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float v = distance.at(x, y);
      if (v > best) {
        best = v;
        first = {x, y};
        any = true;
      }
    }
  }
  if (!any) return points;
  points.push_back(first);
  if (count < 2) return points;
  const float minSep = static_cast<float>(std::max(w, h)) * 0.06f;
  while (static_cast<int>(points.size()) < count) {
    float bestD = -1.0f;
    float bestValue = 0.0f;
    std::pair<int, int> pick{-1, -1};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float v = distance.at(x, y);
        if (!(v >= minValue)) continue;
        float d = std::numeric_limits<float>::infinity();
        for (const auto& [px, py] : points) {
          const auto dx = static_cast<float>(x - px);
          const auto dy = static_cast<float>(y - py);
          d = std::min(d, dx * dx + dy * dy);
        }
        if (d > bestD || (d == bestD && v > bestValue)) {
          bestD = d;
          bestValue = v;
          pick = {x, y};
        }
      }
    }
    if (pick.first < 0 || bestD < minSep * minSep) break;
    points.push_back(pick);
  }
  return points;
}

int chooseSamVariant(const Plane planes[3], const float scores[3], const Plane& hair) {
  float iou[3] = {-1.0f, -1.0f, -1.0f};
  bool usable[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    const Plane& p = planes[i];
    usable[i] = p.wellFormed() && p.width == hair.width && p.height == hair.height && hair.wellFormed();
    if (!usable[i]) continue;
    double inter = 0.0;
    double uni = 0.0;
    for (std::size_t k = 0; k < p.values.size(); ++k) {
      const bool a = p.values[k] > 0.5f;
      const bool b = hair.values[k] > 0.5f;
      inter += (a && b) ? 1.0 : 0.0;
      uni += (a || b) ? 1.0 : 0.0;
    }
    iou[i] = uni > 0.0 ? static_cast<float>(inter / uni) : 0.0f;
  }
  int best = 0;
  for (int i = 1; i < 3; ++i) {
    if (!usable[i]) continue;
    if (iou[i] > iou[best] + 0.000001f || (std::fabs(iou[i] - iou[best]) <= 0.000001f && scores[i] > scores[best])) {
      best = i;
    }
  }
  return best;
}

Plane refineSamHair(const hair_detail::ClassGrid& grid, const float* samMask, const vision::SamPoint* pointsBegin,
                    const vision::SamPoint* pointsEnd) {
  const int W = grid.background.width;
  const int H = grid.background.height;
  Plane out = matte_detail::filledPlane(W, H, 0.0f);
  const std::size_t n = out.values.size();
  const Plane* planes[] = {&grid.background, &grid.hair, &grid.bodySkin, &grid.faceSkin, &grid.clothes};
  for (const Plane* p : planes) {
    if (p->values.size() != n || n == 0) return out;
  }
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x);
      const float person = clamp01(1.0f - grid.background.values[i]);
      const float pw = smooth(0.3f, 0.6f, person);
      const float inv = person > 0.000001f ? 1.0f / person : 0.0f;
      const float other = std::max(std::max(grid.faceSkin.values[i], grid.bodySkin.values[i]), grid.clothes.values[i]);
      float notHair = pw * smooth(0.8f, 0.95f, other * inv);
      float sureHair = pw * smooth(0.85f, 0.97f, grid.hair.values[i] * inv);
      float sam = clamp01(samMask[i]);
      for (const vision::SamPoint* p = pointsBegin; p != pointsEnd; ++p) {
        const float dx = p->x * static_cast<float>(W) - (static_cast<float>(x) + 0.5f);
        const float dy = p->y * static_cast<float>(H) - (static_cast<float>(y) + 0.5f);
        const float d = std::sqrt(dx * dx + dy * dy);
        const float s = smooth(10.24f, 20.48f, d);
        const float w = (s - 1.0f) + 1.0f;
        if (p->label == 1) {
          notHair *= w;
        } else {
          sam *= w;
          sureHair *= w;
        }
      }
      out.values[i] = std::max(std::min(sam, 1.0f - notHair), sureHair);
    }
  }
  return out;
}

void parsePointEntry(std::string& entry, std::vector<vision::SamPoint>& points) {
  std::size_t pos = 0;
  float x = 0.0f;
  float y = 0.0f;
  skipEntryBlanks(entry, pos);
  bool ok = readEntryNumber(entry, pos, x);
  if (ok) {
    skipEntryBlanks(entry, pos);
    ok = readEntryNumber(entry, pos, y);
  }
  if (ok) {
    skipEntryBlanks(entry, pos);
    ok = pos < entry.size() && (entry[pos] == '+' || entry[pos] == '-');
  }
  if (ok && x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f) {
    points.push_back({x, y, entry[pos] == '+' ? 1 : 0, 0});
  }
  entry.clear();
}

}  // namespace velto::nodes::detail
