// velto.analyze.scopes: nine colour-control scopes of the input drawn as an
// N x N image of their own (vectorscope, parade, colour cube, three
// waveforms, LCh, Lab, CIE 1931 xy) with a text summary. Samples outside the
// plotted range are clamped onto its edge and tinted magenta.
#include "nodes/analyze/scopes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/view_colors.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

// Counts image pixels into grids of plot cells, turns the counts into colours on a square canvas,
// and returns that canvas with a text summary. The node's evaluate picks one of three routes by
// mode: a plane plot, a waveform or the parade. Each route runs a counting pass through
// accumulate, which gives parallel slots private grids and sums them. Rendering has to wait for
// the summed grids because brightness is relative to the fullest cell, and overlays come last so
// that they lie on top. Grids must be sized by this reset before a PixelSink adds to them, as it
// does no bounds check.
void ScopeGrid::reset(std::int32_t w, std::int32_t h) {
  width = w;
  height = h;
  const std::size_t cells = static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0));
  counts.assign(cells, 0);
  clipped.assign(cells, 0);
}

namespace {

constexpr RgbaColor kMagenta = {1.0f, 0.0f, 1.0f, 1.0f};

// clamp(x, 0, 1) with NaN (only a NaN intensity reaches here) as 0.
inline double unitClamp(double x) { return x > 0.0 ? std::min(x, 1.0) : 0.0; }

// Cell colour of alpha t, tinted magenta when clipped samples lie in it.
RgbaColor cellColour(float r, float g, float b, float t, bool clipped) {
  // Colour and alpha are both scaled by t, so a sparse cell is darker as well as more transparent.
  // The tint is scaled by t too, which keeps clipped cells as graded as the others.
  RgbaColor colour = {r * t, g * t, b * t, t};
  if (clipped) colour = blendOver({kMagenta[0], kMagenta[1], kMagenta[2], 0.65f * t}, colour);
  return colour;
}

void blendInto(RgbaCanvas& canvas, int x, int y, RgbaColor const& colour) {
  // Positions off the canvas are dropped without notice, so callers may pass cells shifted by a
  // column offset without testing them first.
  if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return;
  float* p = canvas.pixels.data() +
             4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.width) + static_cast<std::size_t>(x));
  const RgbaColor out = blendOver(colour, {p[0], p[1], p[2], p[3]});
  for (int c = 0; c < 4; ++c) p[c] = out[static_cast<std::size_t>(c)];
}

}  // namespace

// Draws one grid in one base colour, shifted right by columnOffset. Brightness follows the
// logarithm of the count relative to the fullest cell: with a maximum of 999, a cell of 9 gets ln
// 10 / ln 1000 = 0.33 at intensity 1 and reaches full strength at intensity 3.
void renderScopeGrid(RgbaCanvas& canvas, ScopeGrid const& grid, float r, float g, float b, double intensity,
                     int columnOffset) {
  // max_element on an empty grid would return the end iterator, which must not be dereferenced.
  if (grid.width < 1 || grid.height < 1) return;
  const std::uint64_t maxCount = *std::max_element(grid.counts.begin(), grid.counts.end());
  const double l = std::log1p(static_cast<double>(maxCount));
  for (int row = 0; row < grid.height; ++row) {
    for (int col = 0; col < grid.width; ++col) {
      const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.width) + static_cast<std::size_t>(col);
      // Besides leaving the canvas untouched, this avoids dividing by zero: l is 0 only when every
      // count is 0, and then no cell gets past this line.
      if (grid.counts[i] == 0) continue;
      const auto t = static_cast<float>(unitClamp(intensity * std::log1p(static_cast<double>(grid.counts[i])) / l));
      blendInto(canvas, col + columnOffset, row, cellColour(r, g, b, t, grid.clipped[i] > 0));
    }
  }
}

namespace {

// ---- Accumulation ------------------------------------------------------------

// What one slot of the parallel pass counts: its own grids, so no two threads
// ever touch one counter; the slots are summed afterwards (integer counts, so
// the result does not depend on the split).
struct Tally {
  // One grid per trace: a single one for plane plots, luma and L*, three for RGB waveform and
  // parade.
  std::vector<ScopeGrid> grids;
  // Counts pixels and not channel samples: a pixel with two channels out of range adds 1.
  std::uint64_t outside = 0;
  // Indexed by the result of colorShareClass; filled only for the vectorscope.
  std::array<std::uint64_t, 8> shares{};
};

// A light handle through which a pass writes into the tally of its own slot. It does not own the
// tally, and `columns` must equal the width the grids were reset to, since it forms the cell
// index.
struct PixelSink {
  Tally* tally;
  int columns;  // of each grid

  // Neither col nor row is checked here; the passes clamp both to the grid before calling.
  void add(int grid, int col, int row, bool clipped) const {
    ScopeGrid& g = tally->grids[static_cast<std::size_t>(grid)];
    const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(col);
    ++g.counts[i];
    // The bool adds 0 or 1, so this holds the number of clipped samples in the cell.
    g.clipped[i] += clipped;
  }
};

// Runs body(tile, sink) over all tiles in a few slots with private grids of
// `grids` x (columns x rows) cells, and returns their sum.
template <class Body>
Tally accumulate(runtime::EvalContext& ctx, core::ImageBuffer const& image, int grids, int columns, int rows,
                 Body const& body) {
  const std::size_t tiles = tileCount(image);
  // 16 bytes per cell cover the count and the clipped counter.
  const double gridBytes = 16.0 * columns * rows * grids;
  // At most eight slots and 256 MiB of private grids.
  const auto byMemory = static_cast<std::size_t>(std::max(1.0, 268435456.0 / gridBytes));
  // Three grids of 2048 x 2048 take 192 MiB, which leaves one slot; a single such grid allows
  // four, and one of 512 x 512 reaches the limit of eight. With no tiles there is still one slot,
  // so tallies[0] exists.
  const std::size_t slots = std::max<std::size_t>(1, std::min({tiles, std::size_t{8}, byMemory}));
  std::vector<Tally> tallies(slots);
  ctx.parallelFor(slots, [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      Tally& tally = tallies[s];
      tally.grids.resize(static_cast<std::size_t>(grids));
      for (ScopeGrid& g : tally.grids) g.reset(columns, rows);
      const PixelSink sink{&tally, columns};
      // Consecutive slots share their boundary value, so each tile is visited exactly once even
      // when the division leaves a remainder: 10 tiles in 8 slots start at 0, 1, 2, 3, 5, 6, 7 and
      // 8.
      for (std::size_t t = tiles * s / slots; t < tiles * (s + 1) / slots; ++t) body(tileRegion(image, t), sink);
    }
  });
  // Slot 0 becomes the running sum, which saves one more set of grids; the loop therefore begins
  // at slot 1.
  Tally total = std::move(tallies[0]);
  for (std::size_t s = 1; s < slots; ++s) {
    for (std::size_t k = 0; k < total.grids.size(); ++k) {
      ScopeGrid& into = total.grids[k];
      ScopeGrid const& from = tallies[s].grids[k];
      for (std::size_t i = 0; i < into.counts.size(); ++i) {
        into.counts[i] += from.counts[i];
        into.clipped[i] += from.clipped[i];
      }
    }
    total.outside += tallies[s].outside;
    for (std::size_t k = 0; k < 8; ++k) total.shares[k] += tallies[s].shares[k];
  }
  // If slot 0 holds no grids, zeroed ones are supplied, because the callers index grids[0] without
  // asking.
  if (total.grids.empty()) {
    total.grids.resize(static_cast<std::size_t>(grids));
    for (ScopeGrid& g : total.grids) g.reset(columns, rows);
  }
  return total;
}

// Gives the number of plotted pixels, since a pixel adds one count to a grid. Where a pass fills
// three grids, each has the same total, so the callers ask only the first.
std::uint64_t gridTotal(ScopeGrid const& grid) {
  std::uint64_t sum = 0;
  for (std::uint64_t c : grid.counts) sum += c;
  return sum;
}

inline float luma709(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// Row of `level` (0 bottom, 1 top) among n rows.
inline int levelRow(double level, int n) {
  // The comparison sends NaN and negative levels to 0 before the integer cast.
  const double clamped = level > 0.0 ? std::min(level, 1.0) : 0.0;
  // Rows count from the top, so the level is flipped. With n = 512, level 0 gives row 511, 0.5
  // gives 255, and 1 would index 512 but is held at 511 and gives row 0.
  return n - 1 - std::min(n - 1, static_cast<int>(clamped * n));
}

// ---- The plane pass ------------------------------------------------------------

struct PlaneRange {
  // The intervals of u and v that fill the grid; values beyond them are counted in the border
  // cells.
  double xMin, xMax, yMin, yMax;
};

// Projections: (R, G, B) to plot coordinates; false when the pixel is not plotted.
struct VectorscopeProjection {
  bool operator()(float r, float g, float b, double& u, double& v) const {
    // Greys have r = g = b = luma up to rounding, so they gather at the centre of the plot.
    const float y = luma709(r, g, b);
    u = static_cast<double>(b) - y;
    v = static_cast<double>(r) - y;
    return true;
  }
};
struct ColorCubeProjection {
  bool operator()(float r, float g, float b, double& u, double& v) const {
    // Looks at the RGB cube along its grey diagonal: equal components cancel in both u and v. Red
    // (1, 0, 0) goes to (0.866, 0.5) and green to (0, -1), which are the corners the cube overlay
    // draws.
    u = (static_cast<double>(r) - b) * 0.8660254037844387;
    v = (static_cast<double>(r) + b) * 0.49999999999999994 - g;
    return true;
  }
};
struct LchProjection {
  bool operator()(float r, float g, float b, double& u, double& v) const {
    const float rgb[3] = {r, g, b};
    float lab[3] = {0.0f, 0.0f, 0.0f};
    scopeLabConverter().fromLinearRgb(rgb, lab);
    const double chroma = std::hypot(static_cast<double>(lab[1]), static_cast<double>(lab[2]));
    double hue = 0.0;
    // Hue has no meaning for a colour without chroma, so it stays 0 there. The negated test lets a
    // NaN chroma through, and planePass then discards the pixel because of its NaN coordinates.
    if (!(chroma < 1e-9)) {
      hue = std::fmod(std::atan2(static_cast<double>(lab[2]), static_cast<double>(lab[1])) * (180.0 / 3.14159265358979323846), 360.0);
      if (hue < 0.0) hue += 360.0;
    }
    u = hue;
    v = chroma;
    return true;
  }
};
struct LabProjection {
  bool operator()(float r, float g, float b, double& u, double& v) const {
    const float rgb[3] = {r, g, b};
    float lab[3] = {0.0f, 0.0f, 0.0f};
    scopeLabConverter().fromLinearRgb(rgb, lab);
    // lab[0] is not plotted, so colours that differ only in it share a cell.
    u = lab[1];
    v = lab[2];
    return true;
  }
};
struct CieProjection {
  bool operator()(float r, float g, float b, double& u, double& v) const {
    ScopeMatrix const& m = kSrgbToXyz;
    const double x = m[0] * r + m[1] * g + m[2] * b;
    const double y = m[3] * r + m[4] * g + m[5] * b;
    const double z = m[6] * r + m[7] * g + m[8] * b;
    // Dividing by the sum removes brightness: every grey above the threshold lands at about
    // (0.3127, 0.329), whatever its level.
    const double s = x + y + z;
    if (!(s > 1e-9)) return false;  // black (and NaN) plots nothing
    u = x / s;
    v = y / s;
    return true;
  }
};

// Counts each plottable pixel into one n x n grid at the cell that `project` and `range` give it.
// With `shares` set, it also classifies a regular subset of the pixels by hue. The projection is a
// template parameter, so its call can be inlined in the innermost loop.
template <class Projection>
Tally planePass(runtime::EvalContext& ctx, core::ImageBuffer const& image, int n, PlaneRange const& range,
                bool shares, Projection const& project) {
  const long long width = image.desc.width;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(image.desc.height);
  // Thins out the hue classification on large images: 24 million pixels give a stride of 24 and
  // hence a million samples, while below 2 million every pixel is taken.
  const std::uint64_t stride = std::max<std::uint64_t>(1, pixels / 1000000);
  const double spanX = range.xMax - range.xMin, spanY = range.yMax - range.yMin;
  Tally total;
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    total = accumulate(ctx, image, 1, n, n, [&](TileRegion const& tile, PixelSink const& sink) {
      for (int y = 0; y < tile.rows; ++y) {
        float const* row = tile.data + tileOffset(0, y, N);
        const std::uint64_t rowStart = static_cast<std::uint64_t>(tile.y0 + y) * static_cast<std::uint64_t>(width) +
                                       static_cast<std::uint64_t>(tile.x0);
        // Rounds the row's first pixel index up to a multiple of the stride: with stride 24 and
        // rowStart 100 this is 120, so x = 20 is sampled. Counting by position in the whole image
        // makes the selection independent of tiles and slots.
        std::uint64_t nextShare = (rowStart + stride - 1) / stride * stride;
        for (int x = 0; x < tile.columns; ++x) {
          const Rgba px = readRgba<N>(row + static_cast<std::size_t>(x) * N);
          const float r = px.r, g = px.g, b = px.b;
          const bool shareSample = rowStart + static_cast<std::uint64_t>(x) == nextShare;
          // Advanced before the pixel can be skipped below; otherwise a single unplottable sample
          // would end the sampling for the rest of this tile row.
          if (shareSample) nextShare += stride;
          double u, v;
          // NaN has to be dropped here because converting it to an integer column is undefined.
          if (!project(r, g, b, u, v) || std::isnan(u) || std::isnan(v)) continue;
          if (shares && shareSample) ++sink.tally->shares[static_cast<std::size_t>(colorShareClass(r, g, b))];
          const double nx = (u - range.xMin) / spanX;
          const double ny = (v - range.yMin) / spanY;
          // A value exactly on the upper edge still counts as inside; it goes into the last column
          // or the top row.
          const bool outside = nx < 0.0 || ny < 0.0 || std::max(nx, ny) > 1.0;
          // Clamping before the cast keeps infinite and very large coordinates within int, and the
          // min takes nx = 1 from index n back to n - 1.
          const int col = std::min(n - 1, static_cast<int>(std::clamp(nx, 0.0, 1.0) * n));
          const int r0 = levelRow(ny, n);
          sink.add(0, col, r0, outside);
          sink.tally->outside += outside;
        }
      }
    });
  });
  return total;
}

// ---- Waveforms and parade ------------------------------------------------------

Tally waveformPass(runtime::EvalContext& ctx, core::ImageBuffer const& image, int n, long long mode, bool encode) {
  // Mode 3 keeps red, green and blue apart; modes 4 and 5 reduce a pixel to one level.
  const int traces = mode == 3 ? 3 : 1;
  const double width = std::max(image.desc.width, 1);
  Tally total;
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    total = accumulate(ctx, image, traces, n, n, [&](TileRegion const& tile, PixelSink const& sink) {
      for (int y = 0; y < tile.rows; ++y) {
        float const* row = tile.data + tileOffset(0, y, N);
        for (int x = 0; x < tile.columns; ++x) {
          const Rgba px = readRgba<N>(row + static_cast<std::size_t>(x) * N);
          float r = px.r, g = px.g, b = px.b;
          double levels[3] = {0.0, 0.0, 0.0};
          if (mode == 5) {
            double lum = luma709(r, g, b);
            if (lum < 0.0) lum = 0.0;
            // CIE L* of the linear luma. The linear and the cube-root part meet at the threshold,
            // where both give 8. A luma of 0.18 becomes about 49.5 and is plotted at level 0.495.
            // The `encode` flag has no influence on this mode.
            const double lstar = lum <= 0.008856451679035631 ? 903.2962962962963 * lum : 116.0 * std::cbrt(lum) - 16.0;
            levels[0] = lstar / 100.0;
          } else {
            // In luma mode the encoding comes before the weighting, so the trace shows the
            // weighted sum of encoded channels and not the encoded luminance.
            if (encode) {
              r = encodeSrgbMirrored(r);
              g = encodeSrgbMirrored(g);
              b = encodeSrgbMirrored(b);
            }
            if (mode == 3) {
              levels[0] = r;
              levels[1] = g;
              levels[2] = b;
            } else {
              levels[0] = luma709(r, g, b);
            }
          }
          // A NaN in one channel drops the pixel from all traces, which keeps the totals of the
          // three grids equal. Unused levels are still 0 and cannot trigger this.
          if (std::isnan(levels[0]) || std::isnan(levels[1]) || std::isnan(levels[2])) continue;
          // Spreads the image width over n columns: in an image 1920 pixels wide, x = 960 falls
          // into column 256 of 512. Narrower images leave columns empty.
          const int col = std::min(n - 1, static_cast<int>(std::clamp((tile.x0 + x) / width, 0.0, 1.0) * n));
          bool any = false;
          for (int k = 0; k < traces; ++k) {
            const bool outside = levels[k] < 0.0 || levels[k] > 1.0;
            sink.add(k, col, levelRow(levels[k], n), outside);
            any = any || outside;
          }
          // Added once per pixel after the trace loop, however many traces were out of range.
          sink.tally->outside += any;
        }
      }
    });
  });
  return total;
}

// Counts the three channels into separate grids of panelWidth x n cells. The stored channel values
// are used directly, without the sRGB encoding that waveformPass can apply.
Tally paradePass(runtime::EvalContext& ctx, core::ImageBuffer const& image, int n, int panelWidth) {
  const float width = static_cast<float>(std::max(image.desc.width, 1));
  Tally total;
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    total = accumulate(ctx, image, 3, panelWidth, n, [&](TileRegion const& tile, PixelSink const& sink) {
      for (int y = 0; y < tile.rows; ++y) {
        float const* row = tile.data + tileOffset(0, y, N);
        for (int x = 0; x < tile.columns; ++x) {
          const Rgba px = readRgba<N>(row + static_cast<std::size_t>(x) * N);
          const float values[3] = {px.r, px.g, px.b};
          // As in the waveforms, one NaN channel removes the whole pixel, so that every panel
          // holds the same number of samples.
          if (std::isnan(values[0]) || std::isnan(values[1]) || std::isnan(values[2])) continue;
          const float position = std::clamp(static_cast<float>(tile.x0 + x) / width, 0.0f, 1.0f);
          const int col = std::min(panelWidth - 1, static_cast<int>(position * static_cast<float>(panelWidth)));
          bool any = false;
          for (int k = 0; k < 3; ++k) {
            const float v = values[k];
            const float level = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
            const int r0 = n - 1 - std::min(n - 1, static_cast<int>(level * static_cast<float>(n)));
            const bool outside = v < 0.0f || v > 1.0f;
            sink.add(k, col, r0, outside);
            any = any || outside;
          }
          sink.tally->outside += any;
        }
      }
    });
  });
  return total;
}

// The three waveform grids as one additive RGB trace, each normalised to its
// own fullest cell.
void renderRgbWaveform(RgbaCanvas& canvas, std::vector<ScopeGrid> const& grids, double intensity) {
  double logs[3];
  for (int k = 0; k < 3; ++k) {
    ScopeGrid const& g = grids[static_cast<std::size_t>(k)];
    // An empty or all-zero grid gives 0 here, which the test on logs[k] below turns into a dark
    // channel instead of a division by zero.
    logs[k] = std::log1p(static_cast<double>(g.counts.empty() ? 0 : *std::max_element(g.counts.begin(), g.counts.end())));
  }
  const int n = grids[0].width;
  for (int y = 0; y < grids[0].height; ++y) {
    for (int x = 0; x < n; ++x) {
      // One index serves all three grids, which relies on their having the same size, as
      // accumulate gives them.
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(n) + static_cast<std::size_t>(x);
      float t[3];
      bool anyCount = false, anyClipped = false;
      for (int k = 0; k < 3; ++k) {
        ScopeGrid const& g = grids[static_cast<std::size_t>(k)];
        const std::uint64_t count = g.counts[i];
        t[k] = count > 0 && logs[k] > 0.0
                   ? static_cast<float>(unitClamp(intensity * std::log1p(static_cast<double>(count)) / logs[k]))
                   : 0.0f;
        anyCount = anyCount || count > 0;
        anyClipped = anyClipped || g.clipped[i] > 0;
      }
      if (!anyCount) continue;
      // The strongest trace sets the opacity: values of 0.8, 0.2 and 0 give a reddish cell of
      // alpha 0.8. Where all three traces overlap evenly, the cell turns white.
      const float a = std::max({t[0], t[1], t[2], 0.0f});
      RgbaColor colour = {t[0], t[1], t[2], a};
      if (anyClipped) colour = blendOver({kMagenta[0], kMagenta[1], kMagenta[2], 0.65f * a}, colour);
      blendInto(canvas, x, y, colour);
    }
  }
}

// ---- Texts -----------------------------------------------------------------------

bool english() { return core::messageLocale() == core::MessageLocale::English; }

std::string shareLine(std::array<std::uint64_t, 8> const& shares) {
  // Both tables follow the class numbers of colorShareClass, with neutral at index 0.
  static constexpr const char* kDe[8] = {"Neutral", "Rot", "Orange", "Gelb", "Gruen", "Cyan", "Blau", "Magenta"};
  static constexpr const char* kEn[8] = {"Neutral", "Red", "Orange", "Yellow", "Green", "Cyan", "Blue", "Magenta"};
  std::string text = "\n" + core::localizedMessage("Farbanteile (8 Klassen, OKLCh-Farbton):",
                                                   "Color shares (8 classes, OKLCh hue):");
  std::uint64_t sum = 0;
  for (std::uint64_t s : shares) sum += s;
  const bool en = english();
  for (std::size_t k = 0; k < 8; ++k) {
    // Without any sample every share reads 0.0. Each share is rounded on its own, so the printed
    // numbers need not add up to exactly 100.
    const double percent = sum > 0 ? 100.0 * static_cast<double>(shares[k]) / static_cast<double>(sum) : 0.0;
    char buffer[64];
    // to_chars ignores the locale, so the decimal sign is a point in both languages. It writes no
    // terminating zero, which is why the string is built up to r.ptr.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, percent, std::chars_format::fixed, 1);
    text += std::string(" ") + (en ? kEn[k] : kDe[k]) + " " + std::string(buffer, r.ptr) + " %" + (k < 7 ? "," : "");
  }
  return text;
}

// `total` counts plotted pixels only, so in the CIE plot black pixels are absent from it. The last
// name in each chain also serves any mode not listed.
std::string planeInfo(long long mode, std::uint64_t total, std::uint64_t outside) {
  const char* nameDe = mode == 0 ? "Vektorskop" : mode == 2 ? "Farbwürfel" : mode == 6 ? "LCh-Scope" : mode == 7 ? "Lab-Scope" : "CIE xy";
  const char* nameEn = mode == 0 ? "Vectorscope" : mode == 2 ? "Color Cube" : mode == 6 ? "LCh Scope" : mode == 7 ? "Lab Scope" : "CIE xy";
  if (english()) {
    return std::string(nameEn) + ": " + std::to_string(total) + " pixels, " + std::to_string(outside) +
           " outside the displayed range (edge marked magenta).";
  }
  return std::string(nameDe) + ": " + std::to_string(total) + " Pixel, " + std::to_string(outside) +
         " außerhalb des dargestellten Bereichs (Rand magenta markiert).";
}

// ---- The node ----------------------------------------------------------------------

class ScopesNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = imageInput(ctx, 0);
    const long long mode = std::get<long long>(ctx.param("mode"));
    const long long resolution = std::get<long long>(ctx.param("resolution"));
    const double intensity = std::get<double>(ctx.param("intensity"));
    const long long gamut = std::get<long long>(ctx.param("gamut"));
    const bool showOverlay = std::get<bool>(ctx.param("showOverlay"));
    const bool showSkinLine = std::get<bool>(ctx.param("showSkinLine"));
    const double chromaZoom = std::get<double>(ctx.param("chromaZoom"));
    const long long encoding = std::get<long long>(ctx.param("waveformEncoding"));
    // Clamped while still a long long, so the narrowing to int cannot lose anything.
    const int n = static_cast<int>(std::clamp<long long>(resolution, 128, 2048));
    // Zoom shrinks the plotted chroma range: 1 gives 150, 4 gives 37.5, and 8 or more gives 18.75.
    // Values below 1 and NaN fall back to 150.
    const double range = chromaZoom >= 1.0 ? 150.0 / std::min(chromaZoom, 8.0) : 150.0;

    RgbaCanvas canvas(n, n);
    std::string info;
    // An unusable or unconnected image is not an error here: both outputs are still set, with the
    // canvas left as constructed and a message as the text.
    if (image == nullptr || !isUsableImage(*image)) {
      info = "Kein Bild angeschlossen.";
    } else if (mode == 3 || mode == 4 || mode == 5) {
      info = waveform(ctx, *image, canvas, n, mode, encoding != 0, intensity, showOverlay);
    } else if (mode == 0 || mode == 2 || mode == 6 || mode == 7 || mode == 8) {
      info = plane(ctx, *image, canvas, n, mode, range, gamut, intensity, showOverlay, showSkinLine);
    } else {
      // Takes mode 1 and also any number that the tests above do not name.
      info = parade(ctx, *image, canvas, n, intensity, showOverlay);
    }
    setTypedOutput(ctx, descriptor(), 0, canvasToImage(canvas, ctx.bufferPool()));
    setTypedOutput(ctx, descriptor(), 1, std::move(info));
  }

 private:
  // Counts, renders, overlays and describes one of the five plane plots. `gamut` reaches only the
  // overlays: the pixels are projected without conversion, and the selection moves the targets and
  // triangles alone.
  static std::string plane(runtime::EvalContext& ctx, core::ImageBuffer const& image, RgbaCanvas& canvas, int n,
                           long long mode, double range, long long gamut, double intensity, bool overlay,
                           bool skinLine) {
    Tally tally;
    switch (mode) {
      case 0:
        // The range matches the mapping of the vectorscope overlay; this is the one mode that
        // requests colour shares.
        tally = planePass(ctx, image, n, {-1, 1, -1, 1}, true, VectorscopeProjection{});
        break;
      case 2:
        // The projected cube reaches from -1 to 1 vertically; the extra 0.05 keeps its corners off
        // the border.
        tally = planePass(ctx, image, n, {-1.05, 1.05, -1.05, 1.05}, false, ColorCubeProjection{});
        break;
      case 6:
        // Hue runs to the right and chroma upwards, so zooming stretches only the vertical axis.
        tally = planePass(ctx, image, n, {0, 360, 0, range}, false, LchProjection{});
        break;
      case 7:
        tally = planePass(ctx, image, n, {-range, range, -range, range}, false, LabProjection{});
        break;
      default:
        // 0.9 is also the scale of diagramPoint; the spectral locus would shift against the pixels
        // if only one of them changed.
        tally = planePass(ctx, image, n, {0, 0.9, 0, 0.9}, false, CieProjection{});
        break;
    }
    const ScopeGrid& grid = tally.grids[0];
    if (mode == 0) {
      renderScopeGrid(canvas, grid, 0.15f, 1.0f, 0.35f, intensity);
    } else if (mode == 2) {
      renderScopeGrid(canvas, grid, 0.9f, 0.9f, 0.95f, intensity);
    } else {
      renderScopeGrid(canvas, grid, 0.95f, 0.85f, 0.35f, intensity);
    }
    if (overlay) {
      switch (mode) {
        case 0:
          drawVectorscopeGraticule(canvas, n, gamut);
          // The skin-tone line belongs to the overlay, so its own switch has no effect while the
          // overlay is off.
          if (skinLine) drawSkinToneLine(canvas, n);
          break;
        case 2:
          drawColorCubeGraticule(canvas, n);
          break;
        case 6:
          drawLchGraticule(canvas, n);
          break;
        case 7:
          drawLabGraticule(canvas, n, gamut, range);
          break;
        default:
          drawCieDiagram(canvas, n, gamut);
          break;
      }
    }
    std::string info = planeInfo(mode, gridTotal(grid), tally.outside);
    if (mode == 0) info += shareLine(tally.shares);
    return info;
  }

  static std::string waveform(runtime::EvalContext& ctx, core::ImageBuffer const& image, RgbaCanvas& canvas, int n,
                              long long mode, bool encode, double intensity, bool overlay) {
    const Tally tally = waveformPass(ctx, image, n, mode, encode);
    if (mode == 3) {
      renderRgbWaveform(canvas, tally.grids, intensity);
    } else {
      renderScopeGrid(canvas, tally.grids[0], 0.92f, 0.92f, 0.95f, intensity);
    }
    if (overlay) {
      // Levels 1 to 0 in quarters. The set is symmetric, so f can serve directly as a distance
      // from the top.
      for (double f : {1.0, 0.75, 0.5, 0.25, 0.0}) {
        strokeLine(canvas, {0.4f, 0.4f, 0.4f, 0.6f}, 0, f * n, n, f * n, 1.0, 0.0, 0.0);
      }
    }
    const char* name = mode == 3 ? "Waveform RGB" : mode == 4 ? "Waveform Luma" : "Waveform L*";
    const std::string total = std::to_string(gridTotal(tally.grids[0]));
    const std::string size = std::to_string(image.desc.width) + " x " + std::to_string(image.desc.height);
    if (english()) {
      return std::string(name) + ": " + total + " pixels (" + size + " input image), " +
             std::to_string(tally.outside) + " outside the 0..1 range (edge marked magenta).";
    }
    return std::string(name) + ": " + total + " Pixel (" + size + " Eingangsbild), " + std::to_string(tally.outside) +
           " außerhalb des Bereichs 0..1 (Rand magenta markiert).";
  }

  static std::string parade(runtime::EvalContext& ctx, core::ImageBuffer const& image, RgbaCanvas& canvas, int n,
                            double intensity, bool overlay) {
    // Integer division can leave columns over at the right: n = 512 gives panels of 170 and two
    // unused columns.
    const int panelWidth = std::max(1, n / 3);
    // Each counted pixel contributes one sample to each of the three grids, hence the factor 3 on
    // the first grid's total in the text.
    const Tally tally = paradePass(ctx, image, n, panelWidth);
    // The three offsets put the panels side by side in the order red, green, blue; the overlay's
    // dividers use the same panelWidth.
    renderScopeGrid(canvas, tally.grids[0], 1.0f, 0.25f, 0.2f, intensity, 0);
    renderScopeGrid(canvas, tally.grids[1], 0.25f, 1.0f, 0.3f, intensity, panelWidth);
    renderScopeGrid(canvas, tally.grids[2], 0.3f, 0.5f, 1.0f, intensity, 2 * panelWidth);
    if (overlay) drawParadeGraticule(canvas, n, panelWidth);
    // This summary is German in every message language.
    return "Parade: " + std::to_string(3 * gridTotal(tally.grids[0])) + " Kanal-Samples (" +
           std::to_string(image.desc.width) + " x " + std::to_string(image.desc.height) + " Eingangsbild), " +
           std::to_string(tally.outside) + " außerhalb [0,1] (Rand magenta markiert).";
  }
};

}  // namespace

// Describes the node and registers its factory. Parameter keys, output order and the positions of
// enum labels form a contract with evaluate, which reads them by name and number.
bool registerScopesNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.analyze.scopes", "Scopes", "Analyze",
      "Zeigt Vektorskop (mit Hauttonlinie und Farbanteilen), RGB-Parade, Farbwürfel, Waveforms (RGB, Luma, L*), "
      "LCh-/Lab-Scope und CIE-1931-xy als eigenständiges Bild zur Farbkontrolle. Die Größe ist unabhängig vom "
      "Eingangsbild, Werte außerhalb des Bereichs bleiben markiert sichtbar.");
  d.inputs = {{"image", types.image.id, true}};
  d.outputs = {{"scope", types.image.id, false}, {"info", types.text.id, false}};
  // Cell brightness depends on the fullest cell and columns depend on the full width, so a part of
  // the image could not be plotted by itself.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  auto checkbox = [](const char* key, const char* label) {
    return runtime::ParamSpec{
        .key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = true, .uiHint = "checkbox"};
  };
  runtime::ParamSpec encoding = analyzeEnum("waveformEncoding", "Waveform-Kodierung", {"Linear", "sRGB-kodiert"});
  // Selects the second label, sRGB; evaluate treats any value other than 0 as a request to encode.
  encoding.defaultValue = 1LL;
  // A label's position is the number evaluate compares with: Vektorskop is 0, Parade 1, and so on
  // to CIE xy at 8. Inserting or reordering labels would therefore redirect existing modes, and
  // the same holds for the gamut list, whose 1 and 2 select the matrices.
  d.params = {
      analyzeEnum("mode", "Modus",
                  {"Vektorskop", "Parade", "Farbwürfel", "Waveform RGB", "Waveform Luma", "Waveform L*", "LCh-Scope",
                   "Lab-Scope", "CIE xy"}),
      runtime::ParamSpec{.key = "resolution",
                         .label = "Auflösung",
                         .kind = runtime::ParamKind::Int,
                         .defaultValue = 512LL,
                         .min = 128LL,
                         .max = 2048LL,
                         .uiHint = "spinbox"},
      analyzeFloat("intensity", "Stärke", 1.0, 0.05, 8.0),
      analyzeEnum("gamut", "Gamut", {"Rec.709", "DCI-P3", "Rec.2020"}),
      checkbox("showOverlay", "Überlagerung anzeigen"),
      checkbox("showSkinLine", "Hauttonlinie"),
      analyzeFloat("chromaZoom", "Chroma-Zoom", 1.0, 1.0, 8.0),
      encoding,
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ScopesNode>(d));
}

}  // namespace velto::nodes::detail
