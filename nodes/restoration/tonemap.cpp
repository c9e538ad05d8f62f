// velto.adjust.tonemap: maps high dynamic range into 0 to 1 by luminance. The
// exposure is applied first; the luminance is mapped by the Reinhard curve,
// the Reinhard curve with a white point at the brightest pixel over
// `compression`, or a local operator that compresses a blurred base layer and
// adds the detail back; every colour channel is scaled by mapped over
// unmapped luminance and clamped to [0, 1]. Alpha is never scaled.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/restoration/colour_samples.h"
#include "nodes/restoration/pyramid.h"
#include "nodes/restoration/tonemap_curves.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Luminance of a pixel's exposed colour samples, channels beyond N counting 0.
template <int N>
inline float exposedLuminance(const float* p, float factor) {
  const float c0 = p[0] * factor;
  const float c1 = N > 1 ? p[1] * factor : 0.0f;
  const float c2 = N > 2 ? p[2] * factor : 0.0f;
  return stackLuminance(c0, c1, c2);
}

// Calls rowFn(y, luminances) for every row of the exposed image's luminance,
// rows in parallel; `luminances` is a scratch row of the image's width.
template <class RowFn>
void forEachLuminanceRow(runtime::EvalContext& ctx, const core::ImageBuffer& src, float factor, const RowFn& rowFn) {
  const int width = src.desc.width;
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N > 0) {
      ctx.parallelFor(static_cast<std::size_t>(src.desc.height), [&](std::size_t begin, std::size_t end) {
        std::vector<float> row(static_cast<std::size_t>(width));
        for (std::size_t y = begin; y < end; ++y) {
          const int ty = static_cast<int>(y) / core::kTileSize;
          const int inTile = static_cast<int>(y) % core::kTileSize;
          for (int tx = 0; tx < src.tilesAcross(); ++tx) {
            const float* from = src.tile(tx, ty)->data + tileOffset(0, inTile, N);
            const int x0 = tx * core::kTileSize;
            const int run = std::min(core::kTileSize, width - x0);
            for (int i = 0; i < run; ++i) row[x0 + i] = exposedLuminance<N>(from + static_cast<std::size_t>(i) * N, factor);
          }
          rowFn(y, row.data());
        }
      });
    }
  });
}

// The luminance plane of the exposed image.
std::vector<float> luminancePlane(runtime::EvalContext& ctx, const core::ImageBuffer& src, float factor) {
  const std::size_t width = static_cast<std::size_t>(src.desc.width);
  std::vector<float> plane = freshSampleVector(denseSampleCount(src.desc.width, src.desc.height, 1));
  forEachLuminanceRow(ctx, src, factor, [&](std::size_t y, const float* row) {
    std::copy(row, row + width, plane.data() + y * width);
  });
  return plane;
}

// The largest exposed luminance, never below 0: each row's maximum starts at
// 0 and takes a value only when it is greater, so negative values and NaN
// never win; the row maxima are reduced the same way.
float maxOf(runtime::EvalContext& ctx, const core::ImageBuffer& src, float factor) {
  std::vector<float> rowMax(static_cast<std::size_t>(std::max(src.desc.height, 0)), 0.0f);
  const int width = src.desc.width;
  forEachLuminanceRow(ctx, src, factor, [&](std::size_t y, const float* row) {
    float m = 0.0f;
    for (int x = 0; x < width; ++x) {
      if (row[x] > m) m = row[x];
    }
    rowMax[y] = m;
  });
  float m = 0.0f;
  for (float v : rowMax) {
    if (v > m) m = v;
  }
  return m;
}

// Writes the output: per pixel the luminance L of the exposed colour, the
// mapped luminance map(L, pixel index), and the colour scaled by their ratio.
template <class Map>
void writeToneMapped(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, float factor,
                     const Map& map) {
  const std::size_t width = static_cast<std::size_t>(src.desc.width);
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    constexpr int C = N < 3 ? N : 3;
    if constexpr (N > 0) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const float* in = src.tiles[tile.index]->data;
        for (int y = 0; y < tile.rows; ++y) {
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          const std::size_t rowIndex = static_cast<std::size_t>(tile.y0 + y) * width + static_cast<std::size_t>(tile.x0);
          for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
            const float* p = from + x * N;
            const float l = exposedLuminance<N>(p, factor);
            const float ratio = l > 1e-8f ? map(l, rowIndex + x) / l : 0.0f;
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
              const float v = ratio * (p[c] * factor);
              to[x * N + c] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
            }
#pragma GCC unroll 4
            for (int c = C; c < N; ++c) to[x * N + c] = p[c];
          }
        }
      });
    }
  });
}

class TonemapNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param("mode"));
    const double exposure = std::get<double>(ctx.param("exposure"));
    const double compression = std::get<double>(ctx.param("compression"));
    const float detail = static_cast<float>(std::get<double>(ctx.param("detail")));
    const float factor = static_cast<float>(std::pow(2.0, exposure));

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const int width = src->desc.width;
    const int height = src->desc.height;

    if (mode == 1) {
      const float lmax = maxOf(ctx, *src, factor);
      if (lmax > 0.0f && compression > 0.0001) {
        const double white = static_cast<float>(static_cast<double>(lmax) / compression);
        const double whiteSquared = white * white;
        writeToneMapped(ctx, *src, *out, factor,
                        [whiteSquared](float l, std::size_t) { return reinhardWhiteCurve(l, whiteSquared); });
      } else {
        writeToneMapped(ctx, *src, *out, factor, [](float l, std::size_t) { return reinhardCurve(l); });
      }
    } else if (mode == 2) {
      const double sigma = localToneSigma(width, height);
      const std::vector<float> base =
          gaussianBlurInterleaved(ctx, luminancePlane(ctx, *src, factor), width, height, 1, sigma);
      const float* b = base.data();
      writeToneMapped(ctx, *src, *out, factor,
                      [b, detail](float l, std::size_t i) { return localToneCurve(l, b[i], detail); });
    } else {
      writeToneMapped(ctx, *src, *out, factor, [](float l, std::size_t) { return reinhardCurve(l); });
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerTonemapNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.adjust.tonemap";
  d.displayName = "Tone Mapping";
  d.category = "Adjust";
  d.description =
      "Bildet einen hohen Dynamikumfang (HDR) auf den darstellbaren Bereich 0 bis 1 ab. Global komprimiert die "
      "Luminanz bildweit, Lokal komprimiert nur die großflächige Helligkeit und erhält so den lokalen Kontrast.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Global (Reinhard)", "Global (Erweitert)", "Lokal"}},
      {.key = "exposure", .label = "Belichtung", .kind = runtime::ParamKind::Float, .defaultValue = 0.0, .min = -4.0,
       .max = 4.0, .uiHint = "slider", .unit = "EV"},
      {.key = "compression", .label = "Kompression", .kind = runtime::ParamKind::Float, .defaultValue = 0.7,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = "detail", .label = "Detail", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 2.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<TonemapNode>(d));
}

}  // namespace velto::nodes::detail
