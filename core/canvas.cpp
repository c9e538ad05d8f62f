#include "core/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>

#ifdef __AVX__
#include <immintrin.h>
#endif

#include "core/buffer_pool.h"

namespace velto::nodes::detail {

namespace {

bool canvasUsable(RgbaCanvas const& canvas) noexcept {
  if (canvas.width < 1 || canvas.height < 1) return false;
  return canvas.pixels.size() / 4 / static_cast<std::size_t>(canvas.width) >=
         static_cast<std::size_t>(canvas.height);
}

// Pixel indices [begin, end) a shape spanning [lo, hi] can reach, clipped to
// [0, limit). Empty for NaN bounds; infinite bounds clip to the canvas.
struct PixelRange {
  int begin = 0;
  int end = 0;
  bool empty() const noexcept { return begin >= end; }
};

PixelRange pixelRange(double lo, double hi, int limit) noexcept {
  PixelRange r;
  if (std::isnan(lo) || std::isnan(hi)) return r;
  double const b = std::max(std::floor(lo), 0.0);
  double const e = std::min(static_cast<double>(limit), std::ceil(hi));
  if (!(b < e)) return r;
  r.begin = static_cast<int>(b);
  r.end = static_cast<int>(e);
  return r;
}

// Composites `color` at coverage `cov` into the pixel at `p` (RGBA floats).
inline void compositeCoverage(float* p, RgbaColor const& color, float cov) noexcept {
  if (cov == 0.0f) return;
  RgbaColor const top{color[0], color[1], color[2], std::min(cov, 1.0f) * color[3]};
  RgbaColor const out = blendOver(top, RgbaColor{p[0], p[1], p[2], p[3]});
  p[0] = out[0];
  p[1] = out[1];
  p[2] = out[2];
  p[3] = out[3];
}

// Probes the pixels `cols` of row `py` on a 4 x 4 grid and composites the
// covered fraction. `inside` is a template parameter so the per-probe test
// inlines.
template <typename Inside>
void supersampleRun(RgbaCanvas& canvas, RgbaColor const& color, int py, PixelRange cols, Inside const& inside) {
  static constexpr double kOffsets[4] = {0.125, 0.375, 0.625, 0.875};
  float* row = canvas.pixels.data() + static_cast<std::size_t>(py) * canvas.width * 4;
  for (int px = cols.begin; px < cols.end; ++px) {
    float cov = 0.0f;
    for (double b : kOffsets) {
      for (double a : kOffsets) {
        if (inside(px + a, py + b)) cov += 0.0625f;
      }
    }
    compositeCoverage(row + static_cast<std::size_t>(px) * 4, color, cov);
  }
}

// Probes every pixel of the clipped ranges.
template <typename Inside>
void drawSupersampled(RgbaCanvas& canvas, RgbaColor const& color, PixelRange cols, PixelRange rows,
                      Inside const& inside) {
  for (int py = rows.begin; py < rows.end; ++py) supersampleRun(canvas, color, py, cols, inside);
}

// A segment from P to P + D with half width hw and an optional dash pattern.
struct Segment {
  double px, py, dx, dy;
  double len2;
  double length;

  Segment(double x1, double y1, double x2, double y2)
      : px(x1), py(y1), dx(x2 - x1), dy(y2 - y1), len2(dx * dx + dy * dy), length(std::sqrt(len2)) {}

  // Projection of the probe onto the segment, clamped to [0, 1].
  double project(double sx, double sy) const noexcept {
    if (len2 == 0.0) return 0.0;
    double const t = ((sx - px) * dx + (sy - py) * dy) / len2;
    return std::clamp(t, 0.0, 1.0);
  }
  bool within(double sx, double sy, double t, double hw) const noexcept {
    return std::hypot(sx - (px + t * dx), sy - (py + t * dy)) <= hw;
  }

  // How far from the segment a probe that `within` accepts for half width hw
  // can lie: hw and a slack far above the test's rounding, which grows with
  // the coordinates. Infinite when the numbers are too large (or not finite)
  // for the bound to be trusted.
  double reach(double hw) const noexcept {
    constexpr double kLargest = 1e300;
    if (!(std::fabs(px) <= kLargest && std::fabs(py) <= kLargest && std::fabs(dx) <= kLargest &&
          std::fabs(dy) <= kLargest && hw <= kLargest)) {
      return std::numeric_limits<double>::infinity();
    }
    return hw + 1e-6 + 1e-9 * (std::fabs(px) + std::fabs(py) + std::fabs(dx) + std::fabs(dy) + hw);
  }

  // The columns of `cols` in pixel row `row` that can hold a probe within
  // `reach` of the segment: the x extent of the segment's part less than
  // `reach` above or below the row, widened by `reach`. All of `cols` for an
  // infinite reach.
  PixelRange rowColumns(int row, double reach, PixelRange cols, int width) const noexcept {
    if (std::isinf(reach)) return cols;
    double const lo = row - reach;
    double const hi = row + 1.0 + reach;
    if (std::max(py, py + dy) < lo || std::min(py, py + dy) > hi) return {};
    double t0 = 0.0;
    double t1 = 1.0;
    if (dy != 0.0) {
      double const ta = (lo - py) / dy;
      double const tb = (hi - py) / dy;
      t0 = std::clamp(std::min(ta, tb), 0.0, 1.0);
      t1 = std::clamp(std::max(ta, tb), 0.0, 1.0);
    }
    double const xa = px + t0 * dx;
    double const xb = px + t1 * dx;
    PixelRange r = pixelRange(std::min(xa, xb) - reach, std::max(xa, xb) + reach, width);
    r.begin = std::max(r.begin, cols.begin);
    r.end = std::min(r.end, cols.end);
    return r;
  }
};

// Probes only the pixels of the clipped ranges near one of the segments: a
// pixel beyond every segment's reach holds no probe the inside test accepts,
// so it would get no coverage anyway, and a stroke costs its length times its
// width instead of its bounding box. Each pixel is probed once, with the
// whole inside test.
template <std::size_t N, typename Inside>
void drawSupersampledNear(RgbaCanvas& canvas, RgbaColor const& color, PixelRange cols, PixelRange rows,
                          Segment const (&segments)[N], double hw, Inside const& inside) {
  double reach[N];
  for (std::size_t i = 0; i < N; ++i) reach[i] = segments[i].reach(hw);
#ifdef __AVX__
  // GCC 12 may pack the segments with 256-bit moves and leave the upper
  // register halves dirty into the loop; every call of libm's hypot (legacy
  // SSE code) then pays a state transition, which makes the probes about ten
  // times slower.
  _mm256_zeroupper();
#endif
  for (int py = rows.begin; py < rows.end; ++py) {
    PixelRange runs[N];
    std::size_t count = 0;
    for (std::size_t i = 0; i < N; ++i) {
      PixelRange const r = segments[i].rowColumns(py, reach[i], cols, canvas.width);
      if (!r.empty()) runs[count++] = r;
    }
    for (std::size_t i = 1; i < count; ++i) {  // by start; at most four runs
      PixelRange const run = runs[i];
      std::size_t j = i;
      for (; j > 0 && runs[j - 1].begin > run.begin; --j) runs[j] = runs[j - 1];
      runs[j] = run;
    }
    // Overlapping runs are merged so that no pixel is drawn twice.
    for (std::size_t i = 0; i < count;) {
      PixelRange merged = runs[i++];
      while (i < count && runs[i].begin <= merged.end) merged.end = std::max(merged.end, runs[i++].end);
      supersampleRun(canvas, color, py, merged, inside);
    }
  }
}

struct DashPattern {
  double dash = 0.0;
  double period = 0.0;
  bool solid = true;

  DashPattern(double dashLength, double gapLength)
      : dash(dashLength), period(dashLength + std::max(gapLength, 0.0)) {
    solid = std::min(dash, period) <= 0.0;
  }
  // Whether the point at distance `pos` along the segment lies on a dash.
  bool on(double pos) const noexcept {
    if (solid) return true;
    double p = std::fmod(pos, period);
    if (p < 0.0) p += period;
    return p < dash;
  }
};

bool segmentAccepts(Segment const& s, DashPattern const& dashes, double hw, double sx,
                    double sy) noexcept {
  double const t = s.project(sx, sy);
  if (!s.within(sx, sy, t, hw)) return false;
  return dashes.on(s.length * t);
}

}  // namespace

RgbaCanvas::RgbaCanvas(int w, int h) : width(std::max(w, 0)), height(std::max(h, 0)) {
  std::size_t const count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (count > std::numeric_limits<std::size_t>::max() / 4 / sizeof(float)) {
    throw std::length_error("canvas too large");
  }
  pixels.assign(count * 4, 0.0f);
}

RgbaColor blendOver(RgbaColor const& top, RgbaColor const& bottom) noexcept {
  float const a = top[3];
  float const A = bottom[3];
  float const outA = a + A * (1.0f - a);
  if (outA <= 1e-6f) return RgbaColor{0.0f, 0.0f, 0.0f, 0.0f};
  RgbaColor out{};
  for (int c = 0; c < 3; ++c) {
    out[c] = (top[c] * a + bottom[c] * A * (1.0f - a)) / outA;
  }
  out[3] = outA;
  return out;
}

RgbaColor canvasPixel(RgbaCanvas const& canvas, int x, int y) noexcept {
  if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height || !canvasUsable(canvas)) {
    return RgbaColor{0.0f, 0.0f, 0.0f, 0.0f};
  }
  float const* p = canvas.pixels.data() + (static_cast<std::size_t>(y) * canvas.width + x) * 4;
  return RgbaColor{p[0], p[1], p[2], p[3]};
}

namespace {

// Copies `channels` floats per pixel (starting at `first` of the RGBA) into a
// new image, tiles spread over the pool's parallel loop. Every sample inside
// the image is written, so the tiles come without the zero fill.
core::ImageBuffer canvasChannelsToImage(RgbaCanvas const& canvas, core::BufferPool& pool,
                                        int channels, int first) {
  core::ImageDesc desc;
  desc.width = std::max(canvas.width, 0);
  desc.height = std::max(canvas.height, 0);
  desc.channels = channels;
  if (!canvasUsable(canvas)) return core::ImageBuffer(desc, pool);
  core::ImageBuffer image(desc, pool, core::TileFill::ForOverwrite);
  auto const across = static_cast<std::size_t>(image.tilesAcross());
  auto const count = across * static_cast<std::size_t>(image.tilesDown());
  auto const width = static_cast<std::size_t>(canvas.width);
  pool.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      int const tx = static_cast<int>(t % across);
      int const ty = static_cast<int>(t / across);
      float* dst = image.mutableTile(tx, ty)->mutableData();
      int const x0 = tx * core::kTileSize;
      int const y0 = ty * core::kTileSize;
      int const x1 = std::min(canvas.width, x0 + core::kTileSize);
      int const y1 = std::min(canvas.height, y0 + core::kTileSize);
      auto const columns = static_cast<std::size_t>(x1 - x0);
      for (int y = y0; y < y1; ++y) {
        float const* src = canvas.pixels.data() + (static_cast<std::size_t>(y) * width + x0) * 4;
        float* out = dst + static_cast<std::size_t>(y - y0) * core::kTileSize * channels;
        if (channels == 4) {
          std::memcpy(out, src, columns * 4 * sizeof(float));
          continue;
        }
        for (std::size_t x = 0; x < columns; ++x) {
          for (int c = 0; c < channels; ++c) out[x * channels + c] = src[x * 4 + first + c];
        }
      }
    }
  });
  return image;
}

}  // namespace

core::ImageBuffer canvasToImage(RgbaCanvas const& canvas, core::BufferPool& pool) {
  return canvasChannelsToImage(canvas, pool, 4, 0);
}

core::ImageBuffer canvasAlphaToMask(RgbaCanvas const& canvas, core::BufferPool& pool) {
  return canvasChannelsToImage(canvas, pool, 1, 3);
}

void fillRect(RgbaCanvas& canvas, RgbaColor const& color, double x, double y, double w, double h) {
  if (!(w > 0.0) || !(h > 0.0) || !canvasUsable(canvas)) return;
  PixelRange const cols = pixelRange(x, x + w, canvas.width);
  PixelRange const rows = pixelRange(y, y + h, canvas.height);
  if (cols.empty() || rows.empty()) return;
  for (int py = rows.begin; py < rows.end; ++py) {
    double const coverY = std::min(y + h, py + 1.0) - std::max(y, static_cast<double>(py));
    if (!(coverY > 0.0)) continue;
    float* row = canvas.pixels.data() + static_cast<std::size_t>(py) * canvas.width * 4;
    for (int px = cols.begin; px < cols.end; ++px) {
      double const coverX = std::min(x + w, px + 1.0) - std::max(x, static_cast<double>(px));
      if (!(coverX > 0.0)) continue;
      compositeCoverage(row + static_cast<std::size_t>(px) * 4, color,
                        static_cast<float>(coverX * coverY));
    }
  }
}

void strokeRect(RgbaCanvas& canvas, RgbaColor const& color, double x, double y, double w, double h,
                double lineWidth, double dash, double gap) {
  if (!(w > 0.0) || !(h > 0.0) || !(lineWidth > 0.0) || !canvasUsable(canvas)) return;
  double const hw = lineWidth / 2.0;
  PixelRange const cols = pixelRange(x - hw, x + w + hw, canvas.width);
  PixelRange const rows = pixelRange(y - hw, y + h + hw, canvas.height);
  if (cols.empty() || rows.empty()) return;
  Segment const sides[4] = {Segment(x, y, x + w, y), Segment(x + w, y, x + w, y + h),
                            Segment(x + w, y + h, x, y + h), Segment(x, y + h, x, y)};
  DashPattern const dashes(dash, gap);
  drawSupersampledNear(canvas, color, cols, rows, sides, hw, [&](double sx, double sy) {
    for (Segment const& s : sides) {
      if (segmentAccepts(s, dashes, hw, sx, sy)) return true;
    }
    return false;
  });
}

void strokeLine(RgbaCanvas& canvas, RgbaColor const& color, double x1, double y1, double x2,
                double y2, double width, double dash, double gap) {
  if (!(width > 0.0) || !canvasUsable(canvas)) return;
  double const hw = width / 2.0;
  PixelRange const cols = pixelRange(std::min(x1, x2) - hw, std::max(x1, x2) + hw, canvas.width);
  PixelRange const rows = pixelRange(std::min(y1, y2) - hw, std::max(y1, y2) + hw, canvas.height);
  if (cols.empty() || rows.empty()) return;
  Segment const segment[1] = {Segment(x1, y1, x2, y2)};
  DashPattern const dashes(dash, gap);
  drawSupersampledNear(canvas, color, cols, rows, segment, hw,
                       [&](double sx, double sy) { return segmentAccepts(segment[0], dashes, hw, sx, sy); });
}

void fillCircle(RgbaCanvas& canvas, RgbaColor const& color, double cx, double cy, double r) {
  if (!(r > 0.0) || !canvasUsable(canvas)) return;
  PixelRange const cols = pixelRange(cx - r, cx + r, canvas.width);
  PixelRange const rows = pixelRange(cy - r, cy + r, canvas.height);
  if (cols.empty() || rows.empty()) return;
  drawSupersampled(canvas, color, cols, rows,
                   [&](double sx, double sy) { return std::hypot(sx - cx, sy - cy) <= r; });
}

void strokeCircle(RgbaCanvas& canvas, RgbaColor const& color, double cx, double cy, double r,
                  double lineWidth) {
  if (!(r > 0.0) || !(lineWidth > 0.0) || !canvasUsable(canvas)) return;
  double const hw = lineWidth / 2.0;
  PixelRange const cols = pixelRange(cx - (r + hw), cx + (r + hw), canvas.width);
  PixelRange const rows = pixelRange(cy - (r + hw), cy + (r + hw), canvas.height);
  if (cols.empty() || rows.empty()) return;
  drawSupersampled(canvas, color, cols, rows, [&](double sx, double sy) {
    return std::abs(std::hypot(sx - cx, sy - cy) - r) <= hw;
  });
}

void drawCrosshair(RgbaCanvas& canvas, RgbaColor const& color, double cx, double cy, double size,
                   double lineWidth) {
  if (!(size > 0.0) || !(lineWidth > 0.0) || !canvasUsable(canvas)) return;
  double const hw = lineWidth / 2.0;
  double const half = size / 2.0;
  PixelRange const cols = pixelRange(cx - (half + hw), cx + (half + hw), canvas.width);
  PixelRange const rows = pixelRange(cy - (half + hw), cy + (half + hw), canvas.height);
  if (cols.empty() || rows.empty()) return;
  Segment const arms[2] = {Segment(cx - half, cy, cx + half, cy), Segment(cx, cy - half, cx, cy + half)};
  DashPattern const solid(0.0, 0.0);
  drawSupersampledNear(canvas, color, cols, rows, arms, hw, [&](double sx, double sy) {
    return segmentAccepts(arms[0], solid, hw, sx, sy) || segmentAccepts(arms[1], solid, hw, sx, sy);
  });
}

namespace {

bool maskUsable(std::vector<float> const& mask, int width, int height) noexcept {
  return width >= 1 && height >= 1 &&
         mask.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// out[x] = max(0, in[x - h .. x + h] inside the row), in O(width) with the
// van Herk / Gil-Werman block maxima over a zero-padded row.
void rowWindowMax(float const* in, int width, int h, std::vector<float>& padded,
                  std::vector<float>& prefix, std::vector<float>& suffix, float* out) {
  int const span = 2 * h + 1;
  std::size_t const n = static_cast<std::size_t>(width) + 2 * static_cast<std::size_t>(h);
  padded.assign(n, 0.0f);
  std::copy(in, in + width, padded.begin() + h);
  prefix.resize(n);
  suffix.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    prefix[i] = (i % span == 0) ? padded[i] : std::max(prefix[i - 1], padded[i]);
  }
  for (std::size_t i = n; i-- > 0;) {
    suffix[i] = (i + 1 == n || (i + 1) % span == 0) ? padded[i] : std::max(suffix[i + 1], padded[i]);
  }
  // The window of output x is padded[x .. x + span - 1].
  for (int x = 0; x < width; ++x) {
    std::size_t const lo = static_cast<std::size_t>(x);
    std::size_t const hi = lo + static_cast<std::size_t>(span) - 1;
    out[x] = std::max(std::max(suffix[lo], prefix[hi]), 0.0f);
  }
}

}  // namespace

std::vector<float> dilateCoverageMask(std::vector<float> const& mask, int width, int height,
                                      float radius) {
  if (!maskUsable(mask, width, height)) return std::vector<float>(mask.size(), 0.0f);
  if (!(radius > 0.0f)) return mask;
  // Offsets past the mask's size never land inside it, so larger radii change nothing.
  int const reach = std::max(width, height);
  int const k = radius >= static_cast<float>(reach) ? reach : static_cast<int>(std::ceil(radius));
  float const r2 = radius * radius;
  std::vector<float> out(mask.size(), 0.0f);
  std::vector<float> rowMax(static_cast<std::size_t>(width));
  std::vector<float> padded, prefix, suffix;
  for (int j = -k; j <= k; ++j) {
    // Widest i with i^2 + j^2 <= radius^2; the row offset contributes nothing
    // when even i = 0 is outside.
    if (!(static_cast<float>(static_cast<long long>(j) * j) <= r2)) continue;
    int h = 0;
    while (h < k && static_cast<float>(static_cast<long long>(h + 1) * (h + 1) +
                                       static_cast<long long>(j) * j) <= r2) {
      ++h;
    }
    h = std::min(h, width);
    for (int y = 0; y < height; ++y) {
      int const sy = y + j;
      if (sy < 0 || sy >= height) continue;
      rowWindowMax(mask.data() + static_cast<std::size_t>(sy) * width, width, h, padded, prefix,
                   suffix, rowMax.data());
      float* dst = out.data() + static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; ++x) dst[x] = std::max(dst[x], rowMax[x]);
    }
  }
  return out;
}

std::vector<float> shiftCoverageMask(std::vector<float> const& mask, int width, int height, int dx,
                                     int dy) {
  std::vector<float> out(mask.size(), 0.0f);
  if (!maskUsable(mask, width, height)) return out;
  for (int y = 0; y < height; ++y) {
    long long const sy = static_cast<long long>(y) - dy;
    if (sy < 0 || sy >= height) continue;
    for (int x = 0; x < width; ++x) {
      long long const sx = static_cast<long long>(x) - dx;
      if (sx < 0 || sx >= width) continue;
      out[static_cast<std::size_t>(y) * width + x] =
          mask[static_cast<std::size_t>(sy) * width + static_cast<std::size_t>(sx)];
    }
  }
  return out;
}

std::vector<float> boxBlurCoverageMask(std::vector<float> const& mask, int width, int height,
                                       int radius) {
  if (!maskUsable(mask, width, height)) return std::vector<float>(mask.size(), 0.0f);
  if (radius < 1) return mask;
  // A window wider than the mask covers all of it either way.
  int const r = std::min(radius, std::max(width, height));
  std::vector<float> horizontal(mask.size());
  for (int y = 0; y < height; ++y) {
    float const* src = mask.data() + static_cast<std::size_t>(y) * width;
    float* dst = horizontal.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      int const lo = std::max(x - r, 0);
      int const hi = std::min(x + r, width - 1);
      float sum = 0.0f;
      for (int i = lo; i <= hi; ++i) sum += src[i];
      dst[x] = sum / static_cast<float>(hi - lo + 1);
    }
  }
  std::vector<float> out(mask.size());
  for (int y = 0; y < height; ++y) {
    int const lo = std::max(y - r, 0);
    int const hi = std::min(y + r, height - 1);
    float const count = static_cast<float>(hi - lo + 1);
    float* dst = out.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      float sum = 0.0f;
      for (int i = lo; i <= hi; ++i) sum += horizontal[static_cast<std::size_t>(i) * width + x];
      dst[x] = sum / count;
    }
  }
  return out;
}

}  // namespace velto::nodes::detail
