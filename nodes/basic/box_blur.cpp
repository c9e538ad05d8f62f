// velto.filter.boxblur: the mean over a (2r + 1)² square, as a horizontal
// then a vertical running sum with edge replication, so the cost per pixel
// does not depend on the radius. Sums are doubles, added and removed in a
// fixed order, which keeps constant areas exactly constant.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/lanes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "platform/fresh_memory.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kRadius = "radius";

// Pixel radii beyond this only come from extreme render scales; each line
// start costs O(r), so the radius is bounded there.
constexpr double kMaxPixelRadius = 1 << 20;

// Columns the vertical pass walks together: a strip of neighbouring columns
// reads whole cache lines of each row instead of one sample per full-row
// stride. 256 is a multiple, so a strip never crosses a tile column.
constexpr int kStripPixels = 32;

// Rows the horizontal pass computes ahead of the vertical one per step. The
// horizontal results live in a ring of rows that holds one step and the
// window around it, so they stay in cache instead of filling an image-sized
// array; each step costs two parallel loops.
constexpr int kBandRows = 64;

// Four doubles: one pixel of four channels, or four neighbouring samples.
using Doubles4 = double __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
using core::loadLanes;
using core::storeLanes;

inline Doubles4 widen(const float* p) { return __builtin_convertvector(loadLanes<Floats4>(p), Doubles4); }
inline void storeNarrowed(float* p, Doubles4 v) { storeLanes(p, __builtin_convertvector(v, Floats4)); }

// round(radius × scale), halves away from zero; 0 for anything below 1 (NaN
// included), so the node passes its input through.
long long pixelRadius(double radius, float scale) {
  const double r = std::round(radius * static_cast<double>(scale));
  if (!(r >= 1.0)) return 0;
  return static_cast<long long>(std::min(r, kMaxPixelRadius));
}

long long clampIndex(long long k, long long length) { return k < 0 ? 0 : std::min(k, length - 1); }

// The running mean along one row of N-channel pixels, read straight from
// the row's tiles (tiles[k] holds the row's pixels 256 k ..), into `out`.
// Each channel is summed in double: the window from −r to r first, then per
// step the leaving sample subtracted before the entering one is added;
// positions outside the row repeat its end pixels.
template <int N>
void meanAlongRow(const float* const* tiles, float* out, long long width, long long r) {
  const double window = static_cast<double>(2 * r + 1);
  const auto at = [tiles, width](long long k) {
    const long long x = clampIndex(k, width);
    return tiles[x / core::kTileSize] + static_cast<std::size_t>(x % core::kTileSize) * N;
  };
  double sum[N] = {};
  for (long long k = -r; k <= r; ++k) {
    const float* s = at(k);
    for (int c = 0; c < N; ++c) sum[c] += s[c];
  }
  for (int c = 0; c < N; ++c) out[c] = static_cast<float>(sum[c] / window);
  for (long long p = 1; p < width; ++p) {
    const float* leaving = at(p - r - 1);
    const float* entering = at(p + r);
    float* o = out + static_cast<std::size_t>(p) * N;
    for (int c = 0; c < N; ++c) {
      sum[c] -= leaving[c];
      sum[c] += entering[c];
      o[c] = static_cast<float>(sum[c] / window);
    }
  }
}

// The same running means for R neighbouring rows of four-channel pixels at
// once: their sums are independent, so interleaving them hides the latency
// of each row's chain of additions. tiles[k] holds the first row's pixels
// 256 k ..; row j lies `rowStride` samples further on. Between the edges the
// leaving and entering pixels are walked by pointer, one tile at a time.
template <int R>
void meanAlongRows4(const float* const* tiles, std::size_t rowStride, float* const* out, long long width,
                    long long r) {
  constexpr long long kTile = core::kTileSize;
  const double window = static_cast<double>(2 * r + 1);
  const auto at = [tiles, width](long long k) {
    const long long x = clampIndex(k, width);
    return tiles[x / kTile] + static_cast<std::size_t>(x % kTile) * 4;
  };
  Doubles4 sum[R] = {};
  for (long long k = -r; k <= r; ++k) {
    const float* s = at(k);
#pragma GCC unroll 4
    for (int j = 0; j < R; ++j) sum[j] += widen(s + static_cast<std::size_t>(j) * rowStride);
  }
#pragma GCC unroll 4
  for (int j = 0; j < R; ++j) storeNarrowed(out[j], sum[j] / window);
  long long p = 1;
  while (p < width) {
    // A stretch of positions over which the leaving pixel stays in one tile
    // (or at the left edge) and the entering one too (or at the right edge).
    const long long leaving = p - r - 1;
    const long long entering = p + r;
    long long n = width - p;
    const float* lp = tiles[0];
    std::size_t lStep = 0;
    if (leaving < 0) {
      n = std::min(n, -leaving);
    } else {
      lp = at(leaving);
      lStep = 4;
      n = std::min(n, kTile - leaving % kTile);
    }
    const float* ep = at(width - 1);
    std::size_t eStep = 0;
    if (entering < width) {
      ep = at(entering);
      eStep = 4;
      n = std::min({n, kTile - entering % kTile, width - entering});
    }
    for (long long i = 0; i < n; ++i, lp += lStep, ep += eStep) {
      const std::size_t o = static_cast<std::size_t>(p + i) * 4;
#pragma GCC unroll 4
      for (int j = 0; j < R; ++j) {
        const std::size_t row = static_cast<std::size_t>(j) * rowStride;
        sum[j] -= widen(lp + row);
        sum[j] += widen(ep + row);
        storeNarrowed(out[j] + o, sum[j] / window);
      }
    }
    p += n;
  }
}

// One evaluation's working state. The horizontal means of row y sit in ring
// row y mod ringRows; the vertical running sums of every column sample carry
// over from one step to the next.
struct BoxBlur {
  const core::ImageBuffer* src = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  long long r = 0;
  long long ringRows = 0;
  std::size_t rowSamples = 0;
  float* ring = nullptr;
  double* sums = nullptr;
  std::vector<float*> outTiles;
  int tilesAcross = 0;

  float* ringRow(long long y) const { return ring + static_cast<std::size_t>(y % ringRows) * rowSamples; }

  // Horizontal pass over rows [y0, y1), read from the tiles, their means
  // written to the ring.
  template <int N>
  void rows(int y0, int y1) const {
    const int across = src->tilesAcross();
    std::vector<const float*> tiles(static_cast<std::size_t>(across));
    if constexpr (N == 4) {
      // Up to four rows of one tile row at a time.
      const std::size_t rowStride = static_cast<std::size_t>(core::kTileSize) * 4;
      for (int y = y0; y < y1;) {
        const int count = std::min({4, y1 - y, core::kTileSize - y % core::kTileSize});
        for (int tx = 0; tx < across; ++tx) {
          tiles[static_cast<std::size_t>(tx)] = src->tile(tx, y / core::kTileSize)->data + tileOffset(0, y % core::kTileSize, 4);
        }
        float* out[4] = {};
        for (int j = 0; j < count; ++j) out[j] = ringRow(y + j);
        switch (count) {
          case 4: meanAlongRows4<4>(tiles.data(), rowStride, out, width, r); break;
          case 3: meanAlongRows4<3>(tiles.data(), rowStride, out, width, r); break;
          case 2: meanAlongRows4<2>(tiles.data(), rowStride, out, width, r); break;
          default: meanAlongRows4<1>(tiles.data(), rowStride, out, width, r); break;
        }
        y += count;
      }
    } else {
      for (int y = y0; y < y1; ++y) {
        for (int tx = 0; tx < across; ++tx) {
          tiles[static_cast<std::size_t>(tx)] = src->tile(tx, y / core::kTileSize)->data + tileOffset(0, y % core::kTileSize, N);
        }
        meanAlongRow<N>(tiles.data(), ringRow(y), width, r);
      }
    }
  }

  // Samples of the strip starting at column x0 in one row.
  std::size_t stripLanes(int x0) const {
    return static_cast<std::size_t>(std::min(kStripPixels, width - x0)) * static_cast<std::size_t>(channels);
  }
  // Output pixel (x0, p) in its tile.
  float* outputAt(int x0, int p) const {
    float* tile = outTiles[static_cast<std::size_t>(p / core::kTileSize) * static_cast<std::size_t>(tilesAcross) +
                           static_cast<std::size_t>(x0 / core::kTileSize)];
    return tile + tileOffset(x0 % core::kTileSize, p % core::kTileSize, channels);
  }

  // Output rows [p0, p1) of one strip of columns set to 0.
  void clearStrip(int s, int p0, int p1) const {
    const int x0 = s * kStripPixels;
    for (int p = p0; p < p1; ++p) std::fill_n(outputAt(x0, p), stripLanes(x0), 0.0f);
  }

  // Vertical pass of output rows [p0, p1) over one strip of columns, written
  // straight into the output tiles. Row p0 = 0 starts the window sums; every
  // later row continues them.
  void strip(int s, int p0, int p1) const {
    const int x0 = s * kStripPixels;
    const std::size_t lanes = stripLanes(x0);
    const std::size_t first = static_cast<std::size_t>(x0) * static_cast<std::size_t>(channels);
    const double window = static_cast<double>(2 * r + 1);
    double* sum = sums + first;
    const auto outRow = [&](int p) { return outputAt(x0, p); };
    const std::size_t vectorLanes = lanes / 4 * 4;
    int p = p0;
    if (p == 0) {
      for (std::size_t l = 0; l < lanes; ++l) sum[l] = 0.0;
      for (long long k = -r; k <= r; ++k) {
        const float* in = ringRow(clampIndex(k, height)) + first;
        for (std::size_t l = 0; l < vectorLanes; l += 4) {
          storeLanes(sum + l, loadLanes<Doubles4>(sum + l) + widen(in + l));
        }
        for (std::size_t l = vectorLanes; l < lanes; ++l) sum[l] += in[l];
      }
      float* out = outRow(0);
      for (std::size_t l = 0; l < lanes; ++l) out[l] = static_cast<float>(sum[l] / window);
      p = 1;
    }
    for (; p < p1; ++p) {
      const float* leaving = ringRow(clampIndex(p - r - 1, height)) + first;
      const float* entering = ringRow(clampIndex(p + r, height)) + first;
      float* out = outRow(p);
      for (std::size_t l = 0; l < vectorLanes; l += 4) {
        Doubles4 v = loadLanes<Doubles4>(sum + l);
        v -= widen(leaving + l);
        v += widen(entering + l);
        storeLanes(sum + l, v);
        storeNarrowed(out + l, v / window);
      }
      for (std::size_t l = vectorLanes; l < lanes; ++l) {
        sum[l] -= leaving[l];
        sum[l] += entering[l];
        out[l] = static_cast<float>(sum[l] / window);
      }
    }
  }
};

class BoxBlurNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long r = pixelRadius(std::get<double>(ctx.param(kRadius)), ctx.renderScale());
    if (r <= 0) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // Nothing to blur: the input passes through.
    if (!imageHasTiles(*src)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    BoxBlur blur;
    blur.src = src;
    blur.width = src->desc.width;
    blur.height = src->desc.height;
    blur.channels = src->desc.channels;
    blur.r = r;
    blur.rowSamples = static_cast<std::size_t>(blur.width) * static_cast<std::size_t>(blur.channels);
    // A step reads rows from r + 1 above its first row to r below its last.
    blur.ringRows = std::min<long long>(blur.height, kBandRows + 2 * r + 1);
    const std::size_t ringSamples = denseSampleCount(blur.width, blur.ringRows, blur.channels);
    std::unique_ptr<float[]> ring = allocateSamples(ctx, descriptor(), ringSamples);
    if (!ring) return;
    // Fresh memory on every evaluation: mapped in large pages at once instead
    // of faulting in page by page while the first step writes it.
    platform::prepareLargeBuffer(ring.get(), ringSamples * sizeof(float));
    std::unique_ptr<double[]> sums = std::make_unique_for_overwrite<double[]>(blur.rowSamples);
    blur.ring = ring.get();
    blur.sums = sums.get();
    // The output's tiles are taken from the pool in parallel; should that
    // fail, the single-threaded allocation reports why.
    std::optional<core::ImageBuffer> out;
    try {
      out = newImageLike(ctx, *src, blur.channels, core::TileFill::ForOverwrite);
    } catch (const std::bad_alloc&) {
    }
    if (!out) out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    blur.tilesAcross = out->tilesAcross();
    blur.outTiles.reserve(out->tiles.size());
    for (int ty = 0; ty < out->tilesDown(); ++ty) {
      for (int tx = 0; tx < blur.tilesAcross; ++tx) blur.outTiles.push_back(out->mutableTile(tx, ty)->mutableData());
    }

    const auto strips = static_cast<std::size_t>((blur.width + kStripPixels - 1) / kStripPixels);
    const std::unique_ptr<bool[]> stripReached(new bool[strips]);
    long long computed = 0;  // rows [0, computed) have their horizontal means in the ring
    int written = 0;         // output rows [0, written) hold their means
    for (int p0 = 0; p0 < blur.height; p0 += kBandRows) {
      const int p1 = std::min(blur.height, p0 + kBandRows);
      const auto y0 = static_cast<int>(computed);
      const auto y1 = static_cast<int>(std::min<long long>(blur.height, p1 + r));
      computed = y1;
      ctx.parallelFor(static_cast<std::size_t>(y1 - y0), [&](std::size_t begin, std::size_t end) {
        const int a = y0 + static_cast<int>(begin);
        const int b = y0 + static_cast<int>(end);
        switch (blur.channels) {
          case 1: blur.rows<1>(a, b); break;
          case 2: blur.rows<2>(a, b); break;
          case 3: blur.rows<3>(a, b); break;
          default: blur.rows<4>(a, b); break;
        }
      });
      // Rows a cancelled run skipped hold no values yet: the output keeps
      // what is written so far instead of reading them.
      if (ctx.isCancelled()) break;
      std::fill_n(stripReached.get(), strips, false);
      ctx.parallelFor(strips, [&](std::size_t begin, std::size_t end) {
        std::fill(stripReached.get() + begin, stripReached.get() + end, true);
        for (std::size_t s = begin; s < end; ++s) blur.strip(static_cast<int>(s), p0, p1);
      });
      // Strips a cancelled run's loop skipped are zeroed too (see below).
      for (std::size_t s = 0; s < strips; ++s) {
        if (!stripReached[s]) blur.clearStrip(static_cast<int>(s), p0, p1);
      }
      written = p1;
      if (ctx.isCancelled()) break;
    }
    // The tiles were taken without the zero fill: rows a cancelled run did
    // not reach are zeroed as the filled form would have them, instead of
    // showing what the pool's memory held before.
    if (written < blur.height) {
      const std::size_t tileSamples = static_cast<std::size_t>(core::kTileSize) * core::kTileSize *
                                      static_cast<std::size_t>(blur.channels);
      for (int ty = written / core::kTileSize; ty < out->tilesDown(); ++ty) {
        const int firstRow = std::max(0, written - ty * core::kTileSize);
        const std::size_t first = tileOffset(0, firstRow, blur.channels);
        for (int tx = 0; tx < blur.tilesAcross; ++tx) {
          float* tile = blur.outTiles[static_cast<std::size_t>(ty) * static_cast<std::size_t>(blur.tilesAcross) +
                                      static_cast<std::size_t>(tx)];
          std::fill(tile + first, tile + tileSamples, 0.0f);
        }
      }
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerBoxBlurNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.boxblur";
  d.displayName = "Einfacher Weichzeichner";
  d.category = "Filter";
  d.description =
      "Weichzeichnet das Bild mit einem gleichverteilten Box-Kernel. Schnell und für weiche, richtungslose Unschärfe "
      "geeignet, etwa als Basis für Glow- oder Weichzeichner-Effekte.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {{.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float,
               .defaultValue = 5.0, .min = 0.0, .max = 500.0, .uiHint = "slider", .unit = "px"}};
  return registry.registerNode(d, runtime::makeNodeFactory<BoxBlurNode>(d));
}

}  // namespace velto::nodes::detail
