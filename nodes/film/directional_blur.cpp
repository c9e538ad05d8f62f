// velto.filter.directionalblur: a blur along a path instead of a disc: a
// straight line (motion), an arc about a centre (rotation) or the ray towards
// a centre (zoom). Taps sit at integer positions, are read bilinearly through
// one of the four edge rules and averaged; at most 1,025 per pixel.
//
// A line at 0° or 90° (or 180°, −90°) takes integer taps: those run as sliding
// sums straight from the tiles, which agree with the bilinear taps up to float
// rounding (cos 90° is 6e-17 in double, not 0, so the general path mixes the
// next column in with a weight far below a float's resolution).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/film/edge_rules.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kMode = "mode";
constexpr std::string_view kAngle = "angle";
constexpr std::string_view kLength = "length";
constexpr std::string_view kCenterX = "centerX";
constexpr std::string_view kCenterY = "centerY";
constexpr std::string_view kAmount = "amount";
constexpr std::string_view kEdge = "edge";

constexpr double kPi = 3.141592653589793;
constexpr int kMaxHalfTaps = 512;
constexpr int kMaxZoomSteps = 1024;

enum BlurMode : long long { kLinear = 0, kRadial = 1, kZoom = 2 };

// A tap count clamped in double before it is rounded (halves away from zero)
// and converted: NaN and huge values never reach the conversion.
int clampedRound(double v, int max) {
  if (!(v > 0.0)) return 0;
  return static_cast<int>(std::round(std::min(v, static_cast<double>(max))));
}

// The linear half length at a render scale.
int linearHalfTaps(double length, double scale) { return clampedRound(length * scale * 0.5, kMaxHalfTaps); }

double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// The whole input as one dense array for taps anywhere; no value, with the
// node's size error, when it cannot be held.
std::optional<DenseImage> gatherImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                      const core::ImageBuffer& image) {
  try {
    return DenseImage(ctx, image);
  } catch (const std::bad_alloc&) {
    reportImageTooLarge(ctx, descriptor, image.desc.width, image.desc.height, image.desc.channels);
    return std::nullopt;
  }
}

struct Blur {
  long long mode = kLinear;
  long long edge = kEdgeRuleRepeat;
  double cosA = 1.0;
  double sinA = 0.0;
  int halfTaps = 0;  // linear
  double halfSweep = 0.0;
  double cosHalf = 1.0;  // of the half sweep
  double sinHalf = 0.0;
  double theta = 0.0;
  double cx = 0.0;
  double cy = 0.0;
  double amount = 0.0;
};

// ---- the general path: bilinear taps from the dense copy ----------------------------

// Whether every tap between two positions reads inside the image without an
// edge rule (both ends, and so the segment, within [0, w − 1) × [0, h − 1)).
inline bool insideSpan(double x0, double y0, double x1, double y1, int w, int h) {
  const double xmax = static_cast<double>(w) - 1.0;
  const double ymax = static_cast<double>(h) - 1.0;
  return x0 >= 0.0 && x1 >= 0.0 && y0 >= 0.0 && y1 >= 0.0 && x0 < xmax && x1 < xmax && y0 < ymax && y1 < ymax;
}

// The bilinear tap of a position whose four taps lie inside the image.
template <int M>
inline void addInside(const DenseImage& image, double x, double y, float* acc) {
  const double fx0 = std::floor(x);
  const double fy0 = std::floor(y);
  const float fx = static_cast<float>(x - fx0);
  const float fy = static_cast<float>(y - fy0);
  const std::size_t ch = static_cast<std::size_t>(image.channels);
  const std::size_t stride = static_cast<std::size_t>(image.width) * ch;
  const float* p = image.pixels.data() + static_cast<std::size_t>(fy0) * stride + static_cast<std::size_t>(fx0) * ch;
#pragma GCC unroll 3
  for (int c = 0; c < M; ++c) {
    const float v00 = p[c];
    const float v10 = p[ch + static_cast<std::size_t>(c)];
    const float v01 = p[stride + static_cast<std::size_t>(c)];
    const float v11 = p[stride + ch + static_cast<std::size_t>(c)];
    acc[c] += (v00 * (1.0f - fx) + v10 * fx) * (1.0f - fy) + (v01 * (1.0f - fx) + v11 * fx) * fy;
  }
}

template <int M>
inline void addTap(const DenseImage& image, long long edge, bool inside, double x, double y, float* acc) {
  if (inside) {
    addInside<M>(image, x, y, acc);
  } else {
    sampleEdgeRule<M, true>(image, edge, x, y, acc);
  }
}

// One output pixel of the general path into acc (M channels), divided by the
// tap count.
template <int M>
inline void blurPixel(const Blur& b, const DenseImage& image, int X, int Y, float* acc) {
  const int w = image.width;
  const int h = image.height;
  const double px = X;
  const double py = Y;
  int count = 1;
  if (b.mode == kLinear) {
    const int n = b.halfTaps;
    const bool inside = insideSpan(px - n * b.cosA, py - n * b.sinA, px + n * b.cosA, py + n * b.sinA, w, h);
    for (int i = -n; i <= n; ++i) addTap<M>(image, b.edge, inside, px + i * b.cosA, py + i * b.sinA, acc);
    count = 2 * n + 1;
  } else if (b.mode == kRadial) {
    const double dx = px - b.cx;
    const double dy = py - b.cy;
    const double r = std::sqrt(dx * dx + dy * dy);
    const int n = clampedRound(std::fabs(b.theta) * r * 0.5, kMaxHalfTaps);
    // The arc lies inside when the circle's bounding box does.
    const bool inside = insideSpan(b.cx - r, b.cy - r, b.cx + r, b.cy + r, w, h);
    if (n == 0) {
      addTap<M>(image, b.edge, inside, b.cx + dx, b.cy + dy, acc);
    } else {
      // The taps at angles φ0 + h·i/n, turned on from the first by one step
      // each: a rotation instead of a sine and cosine per tap (the positions
      // drift by less than 1e-12 pixels over 1,025 steps).
      const double step = b.halfSweep / n;
      const double cs = std::cos(step);
      const double sn = std::sin(step);
      double vx = dx * b.cosHalf + dy * b.sinHalf;  // turned by −h
      double vy = dy * b.cosHalf - dx * b.sinHalf;
      for (int i = -n; i <= n; ++i) {
        addTap<M>(image, b.edge, inside, b.cx + vx, b.cy + vy, acc);
        const double tx = vx * cs - vy * sn;
        vy = vx * sn + vy * cs;
        vx = tx;
      }
    }
    count = 2 * n + 1;
  } else {
    const double dx = px - b.cx;
    const double dy = py - b.cy;
    const double d = std::sqrt(dx * dx + dy * dy);
    count = clampedRound(b.amount * d, kMaxZoomSteps) + 1;
    const double endX = px - b.amount * dx;
    const double endY = py - b.amount * dy;
    const bool inside = insideSpan(px, py, endX, endY, w, h);
    for (int k = 0; k < count; ++k) {
      const double u = count == 1 ? 0.0 : static_cast<double>(k) / (count - 1);
      const double f = -b.amount * u;
      addTap<M>(image, b.edge, inside, px + f * dx, py + f * dy, acc);
    }
  }
  const float inv = 1.0f / static_cast<float>(count);
#pragma GCC unroll 3
  for (int c = 0; c < M; ++c) acc[c] *= inv;
}

template <int N>
void blurTiles(runtime::EvalContext& ctx, const Blur& b, const DenseImage& image, const core::ImageBuffer& src,
               core::ImageBuffer& out) {
  constexpr int M = N < 3 ? N : 3;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    for (int r = 0; r < tile.rows; ++r) {
      const float* from = in + tileOffset(0, r, N);
      float* to = tile.out + tileOffset(0, r, N);
      for (int c = 0; c < tile.columns; ++c) {
        float acc[M] = {};
        blurPixel<M>(b, image, tile.x0 + c, tile.y0 + r, acc);
        float* px = to + static_cast<std::size_t>(c) * N;
#pragma GCC unroll 3
        for (int k = 0; k < M; ++k) px[k] = acc[k];
#pragma GCC unroll 4
        for (int k = M; k < N; ++k) px[k] = from[static_cast<std::size_t>(c) * N + k];
      }
    }
  });
}

// ---- the axis-aligned line: sliding sums from the tiles ------------------------------

// Source pixel i of a line of `size` under the edge rule, or null for zero.
struct LineReader {
  const float* const* starts;  // per tile along the line
  std::size_t step;            // floats between neighbours inside a tile
  std::int64_t size;
  long long edge;
  const float* at(std::int64_t i) const {
    const std::int64_t k = edgeRuleIndex(i, size, edge);
    if (k < 0) return nullptr;
    return starts[k / core::kTileSize] + static_cast<std::size_t>(k % core::kTileSize) * step;
  }
};

template <int M>
inline void addPixel(double* sum, const float* p, double sign) {
  if (p == nullptr) return;
#pragma GCC unroll 3
  for (int c = 0; c < M; ++c) sum[c] += sign * static_cast<double>(p[c]);
}

// Horizontal: each output row slides a window of 2n + 1 pixels along its row.
template <int N>
void slideRows(runtime::EvalContext& ctx, int n, long long edge, const core::ImageBuffer& src,
               core::ImageBuffer& out) {
  constexpr int M = N < 3 ? N : 3;
  const int across = src.tilesAcross();
  const float inv = 1.0f / static_cast<float>(2 * n + 1);
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    std::vector<const float*> starts(static_cast<std::size_t>(across));
    const float* in = src.tiles[tile.index]->data;
    for (int r = 0; r < tile.rows; ++r) {
      for (int tx = 0; tx < across; ++tx) {
        starts[static_cast<std::size_t>(tx)] =
            src.tiles[static_cast<std::size_t>(tile.ty * across + tx)]->data + tileOffset(0, r, N);
      }
      const LineReader line{starts.data(), N, src.desc.width, edge};
      double sum[M] = {};
      for (int i = -n; i <= n; ++i) addPixel<M>(sum, line.at(tile.x0 + i), 1.0);
      const float* from = in + tileOffset(0, r, N);
      float* to = tile.out + tileOffset(0, r, N);
      for (int c = 0; c < tile.columns; ++c) {
        float* px = to + static_cast<std::size_t>(c) * N;
#pragma GCC unroll 3
        for (int k = 0; k < M; ++k) px[k] = static_cast<float>(sum[k]) * inv;
#pragma GCC unroll 4
        for (int k = M; k < N; ++k) px[k] = from[static_cast<std::size_t>(c) * N + k];
        const int x = tile.x0 + c;
        addPixel<M>(sum, line.at(x + n + 1), 1.0);
        addPixel<M>(sum, line.at(x - n), -1.0);
      }
    }
  });
}

// Vertical: each output tile slides a window of 2n + 1 rows down its columns.
template <int N>
void slideColumns(runtime::EvalContext& ctx, int n, long long edge, const core::ImageBuffer& src,
                  core::ImageBuffer& out) {
  constexpr int M = N < 3 ? N : 3;
  const int across = src.tilesAcross();
  const int down = src.tilesDown();
  const float inv = 1.0f / static_cast<float>(2 * n + 1);
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    std::vector<const float*> starts(static_cast<std::size_t>(down));
    for (int ty = 0; ty < down; ++ty) {
      starts[static_cast<std::size_t>(ty)] = src.tiles[static_cast<std::size_t>(ty * across + tile.tx)]->data;
    }
    const LineReader line{starts.data(), static_cast<std::size_t>(core::kTileSize) * N, src.desc.height, edge};
    const auto columns = static_cast<std::size_t>(tile.columns);
    std::vector<double> sum(columns * M, 0.0);
    const auto addRow = [&](std::int64_t row, double sign) {
      const float* p = line.at(row);
      if (p == nullptr) return;
      double* __restrict s = sum.data();
      for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 3
        for (std::size_t c = 0; c < M; ++c) s[x * M + c] += sign * static_cast<double>(p[x * N + c]);
      }
    };
    for (int i = -n; i <= n; ++i) addRow(tile.y0 + i, 1.0);
    const float* in = src.tiles[tile.index]->data;
    for (int r = 0; r < tile.rows; ++r) {
      const float* from = in + tileOffset(0, r, N);
      float* to = tile.out + tileOffset(0, r, N);
      for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 3
        for (std::size_t k = 0; k < M; ++k) to[x * N + k] = static_cast<float>(sum[x * M + k]) * inv;
#pragma GCC unroll 4
        for (std::size_t k = M; k < N; ++k) to[x * N + k] = from[x * N + k];
      }
      const int y = tile.y0 + r;
      addRow(y + n + 1, 1.0);
      addRow(y - n, -1.0);
    }
  });
}

class DirectionalBlurNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    Blur b;
    b.mode = std::get<long long>(ctx.param(kMode));
    b.edge = std::get<long long>(ctx.param(kEdge));
    // Values that are not numbers count as the defaults.
    const double angle = finiteOr(std::get<double>(ctx.param(kAngle)), 0.0);
    const double length = std::get<double>(ctx.param(kLength));
    const double centerX = finiteOr(std::get<double>(ctx.param(kCenterX)), 0.5);
    const double centerY = finiteOr(std::get<double>(ctx.param(kCenterY)), 0.5);
    b.amount = std::get<double>(ctx.param(kAmount));
    if ((b.mode == kLinear && !(length > 0.0)) || (b.mode == kRadial && !(std::fabs(angle) >= 0.000001)) ||
        (b.mode == kZoom && !(b.amount > 0.0))) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const auto scale = static_cast<double>(ctx.renderScale());
    b.theta = angle * kPi / 180.0;
    b.cosA = std::cos(b.theta);
    b.sinA = std::sin(b.theta);
    b.halfTaps = linearHalfTaps(length, scale);
    b.halfSweep = b.theta * 0.5;
    b.cosHalf = std::cos(b.halfSweep);
    b.sinHalf = std::sin(b.halfSweep);
    b.cx = centerX * src->desc.width;
    b.cy = centerY * src->desc.height;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (!isUsableImage(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    // A line within a millionth of a pixel of a row or column at its ends.
    const double n = b.halfTaps;
    const bool rows = b.mode == kLinear && std::fabs(b.cosA) == 1.0 && std::fabs(b.sinA) * n < 1e-6;
    const bool columns = b.mode == kLinear && std::fabs(b.sinA) == 1.0 && std::fabs(b.cosA) * n < 1e-6;
    std::optional<DenseImage> dense;
    if (!rows && !columns) {
      dense = gatherImage(ctx, descriptor(), *src);
      if (!dense) return;
    }
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        if (rows) {
          slideRows<N>(ctx, b.halfTaps, b.edge, *src, *out);
        } else if (columns) {
          slideColumns<N>(ctx, b.halfTaps, b.edge, *src, *out);
        } else {
          blurTiles<N>(ctx, b, *dense, *src, *out);
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  std::optional<int> margin(const runtime::ParamView& view) const override {
    if (viewInt(view, kMode) != kLinear) return std::nullopt;
    return linearHalfTaps(viewDouble(view, kLength), static_cast<double>(view.scale));
  }
};

runtime::ParamSpec number(std::string_view key, const char* label, double value, double min, double max,
                          const char* hint, const char* unit = "") {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
          .min = min, .max = max, .uiHint = hint, .unit = unit};
}

}  // namespace

bool registerDirectionalBlurNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.directionalblur";
  d.displayName = "Richtungsweichzeichnung";
  d.category = "Filter";
  d.description =
      "Weichzeichnet entlang eines Pfads statt gleichmäßig: linear (Bewegungsunschärfe), radial (Drehunschärfe) "
      "oder als Zoom-Unschärfe. Drei Pfadformen in einem Node.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Linear (Bewegung)", "Radial (Drehung)", "Zoom"}},
      number(kAngle, "Winkel", 0.0, -180.0, 180.0, "angle", "°"),
      number(kLength, "Länge", 0.0, 0.0, 500.0, "slider", "px"),
      number(kCenterX, "Zentrum X", 0.5, 0.0, 1.0, "slider"),
      number(kCenterY, "Zentrum Y", 0.5, 0.0, 1.0, "slider"),
      number(kAmount, "Stärke", 0.0, 0.0, 1.0, "slider"),
      {.key = std::string(kEdge), .label = "Randverhalten", .kind = runtime::ParamKind::Enum, .defaultValue = 1LL,
       .enumLabels = edgeRuleLabels()},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DirectionalBlurNode>(d));
}

}  // namespace velto::nodes::detail
