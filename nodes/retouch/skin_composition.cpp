// The colour side of the skin retouch node: the log-chroma plane of one
// channel with repaired spots given the colour of their surroundings, and
// the composition that turns the log-domain work back into the retouched
// picture, the spot map and the change map.
#include <algorithm>
#include <cmath>

#include "core/tile_loop.h"
#include "nodes/retouch/skin_retouch.h"

namespace velto::nodes::detail {

namespace {

// Luminance of a pixel: Rec. 709 weights, or channel 0 without colour.
inline float lumOf(const float* p, bool hasColor) {
  return hasColor ? 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2] : p[0];
}

// The repaired chroma of channel c at (x, y) for log chroma t: pulled toward
// the owner spot's fitted chroma by the heal weight (pushed away when it is
// negative). Unchanged where no spot owns the pixel.
inline float repairedChroma(const ColourInput& in, std::size_t i, int x, int y, int c, float t) {
  const float weight = in.healWeight->values[i];
  const std::int32_t owner = (*in.owner)[i];
  if (weight == 0.0f || owner < 0) return t;
  const Blob& spot = (*in.kept)[static_cast<std::size_t>(owner)];
  const float fit = spot.chroma[3 * c] + (static_cast<float>(x) - spot.x) * spot.chroma[3 * c + 1] +
                    (static_cast<float>(y) - spot.y) * spot.chroma[3 * c + 2];
  return t + (fit - t) * weight;
}

inline float clampedLog(float v) { return v > -2.0f ? (v < 2.0f ? v : 2.0f) : -2.0f; }

}  // namespace

Plane logChromaPlane(core::ComputeContext& ctx, const ColourInput& in, int c) {
  const core::ImageBuffer& pic = *in.picture;
  const int W = pic.desc.width;
  const int H = pic.desc.height;
  const int channels = pic.desc.channels;
  Plane T(W, H);
  ctx.parallelFor(static_cast<std::size_t>(H), [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const int y = static_cast<int>(row);
      for (int x = 0; x < W; ++x) {
        const core::Tile* tile = pic.tile(x / core::kTileSize, y / core::kTileSize);
        const float* p = tile->data + tileOffset(x % core::kTileSize, y % core::kTileSize, channels);
        const float t = flooredLog(p[c]) - flooredLog(lumOf(p, true));
        const std::size_t i = row * static_cast<std::size_t>(W) + static_cast<std::size_t>(x);
        T.values[i] = repairedChroma(in, i, x, y, c, t);
      }
    }
  });
  return T;
}

void composeSkinRetouch(core::ComputeContext& ctx, const ColourInput& colour, const CompositionInput& in,
                        core::ImageBuffer& out, core::ImageBuffer& spots, core::ImageBuffer& changes) {
  const core::ImageBuffer& pic = *colour.picture;
  const int W = pic.desc.width;
  const int channels = pic.desc.channels;
  const bool hasColor = colour.hasColor;
  const bool tone = in.P && !in.P->empty();
  const int f = std::max(1, in.factor);
  const int across = pic.tilesAcross();
  const auto count = static_cast<std::size_t>(across) * static_cast<std::size_t>(pic.tilesDown());
  const auto ff = static_cast<float>(f);
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const int tx = static_cast<int>(k % static_cast<std::size_t>(across));
      const int ty = static_cast<int>(k / static_cast<std::size_t>(across));
      const float* src = pic.tile(tx, ty)->data;
      float* dst = out.mutableTile(tx, ty)->mutableData();
      float* spotTile = spots.mutableTile(tx, ty)->mutableData();
      float* changeTile = changes.mutableTile(tx, ty)->mutableData();
      const int columns = std::min(core::kTileSize, W - tx * core::kTileSize);
      const int rows = std::min(core::kTileSize, pic.desc.height - ty * core::kTileSize);
      for (int v = 0; v < rows; ++v) {
        const int y = ty * core::kTileSize + v;
        for (int u = 0; u < columns; ++u) {
          const int x = tx * core::kTileSize + u;
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x);
          const std::size_t o = tileOffset(u, v, channels);
          const float* p = src + o;
          float* q = dst + o;
          const float lnY = flooredLog(lumOf(p, hasColor));
          const float diff = in.L->values[i] + (tone ? in.P->values[i] : 0.0f) - lnY;
          float change = std::fabs(diff);
          if (!hasColor) {
            const float gain = std::exp(clampedLog(diff));
            q[0] = p[0] > 0.0f ? p[0] * gain : p[0];
            for (int c = 1; c < channels; ++c) q[c] = p[c];
          } else {
            for (int c = 0; c < 3; ++c) {
              float corr = 0.0f;
              if (colour.healWeight->values[i] != 0.0f && (*colour.owner)[i] >= 0) {
                const float t = flooredLog(p[c]) - lnY;
                corr = repairedChroma(colour, i, x, y, c, t) - t;
              }
              float total = diff + corr;
              if (in.colourEvenness) {
                const Plane& plane = *in.corr[c];
                const float sx = std::clamp((static_cast<float>(x) + 0.5f) / ff - 0.5f, 0.0f,
                                            static_cast<float>(plane.width - 1));
                const float sy = std::clamp((static_cast<float>(y) + 0.5f) / ff - 0.5f, 0.0f,
                                            static_cast<float>(plane.height - 1));
                const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
                const int x1 = std::min(x0 + 1, plane.width - 1), y1 = std::min(y0 + 1, plane.height - 1);
                const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
                const float top = plane.at(x0, y0) + fx * (plane.at(x1, y0) - plane.at(x0, y0));
                const float bottom = plane.at(x0, y1) + fx * (plane.at(x1, y1) - plane.at(x0, y1));
                total += top + fy * (bottom - top);
              }
              change = std::max(change, std::fabs(total));
              q[c] = p[c] > 0.0f ? p[c] * std::exp(clampedLog(total)) : p[c];
            }
            for (int c = 3; c < channels; ++c) q[c] = p[c];
          }
          spotTile[tileOffset(u, v, 1)] = in.footprint->values[i];
          changeTile[tileOffset(u, v, 1)] = std::min(change / 0.1f, 1.0f);
        }
      }
    }
  });
}

}  // namespace velto::nodes::detail
