// velto.adjust.flatfield: a large-scale unevenness of the illumination
// removed. A low-order polynomial surface is fitted to the linear Rec. 709
// luminance by least squares over every pixel; each pixel is then moved
// towards the mean luminance by subtracting or dividing by the surface,
// blended with a strength. Linear light throughout, nothing clamped.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/adjust/tone_node.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

constexpr int kMaxTerms = 6;

// The basis at normalised position (u, v): 1, u, v and, for the quadratic
// surface, u², v², u·v.
inline void basis(double u, double v, double* phi) {
  phi[0] = 1.0;
  phi[1] = u;
  phi[2] = v;
  phi[3] = u * u;
  phi[4] = v * v;
  phi[5] = u * v;
}

// The least-squares sums of one tile: the upper triangle of the normal
// matrix (slot i·n + j for j >= i), the right-hand side, the luminance sum
// and the pixel count.
struct FitSums {
  std::array<double, kMaxTerms * kMaxTerms> matrix{};
  std::array<double, kMaxTerms> rhs{};
  double luminance = 0.0;
  double count = 0.0;
};

// The n-term system accumulated tile by tile, the tiles added in order so
// the sums do not depend on how the work was split.
template <int N>
FitSums accumulate(runtime::EvalContext& ctx, const core::ImageBuffer& image, int terms, double sx, double sy) {
  const std::size_t tiles = static_cast<std::size_t>(image.tilesAcross()) * image.tilesDown();
  std::vector<FitSums> records(tiles);
  const int across = image.tilesAcross();
  ctx.parallelFor(tiles, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      FitSums& sums = records[t];
      const int x0 = static_cast<int>(t % static_cast<std::size_t>(across)) * core::kTileSize;
      const int y0 = static_cast<int>(t / static_cast<std::size_t>(across)) * core::kTileSize;
      const int columns = std::min(core::kTileSize, image.desc.width - x0);
      const int rows = std::min(core::kTileSize, image.desc.height - y0);
      const float* data = image.tiles[t]->data;
      double phi[kMaxTerms];
      for (int y = 0; y < rows; ++y) {
        const double v = 2.0 * (y0 + y) / sy - 1.0;
        const float* row = data + tileOffset(0, y, N);
        for (int x = 0; x < columns; ++x) {
          const float* p = row + static_cast<std::size_t>(x) * N;
          const double r = p[0];
          double g = r;
          double b = r;
          if constexpr (N >= 2) g = p[1];
          if constexpr (N >= 3) b = p[2];
          const double lum = 0.2126 * r + 0.7152 * g + 0.0722 * b;
          basis(2.0 * (x0 + x) / sx - 1.0, v, phi);
          for (int i = 0; i < terms; ++i) {
            for (int j = i; j < terms; ++j) sums.matrix[static_cast<std::size_t>(i * terms + j)] += phi[i] * phi[j];
            sums.rhs[static_cast<std::size_t>(i)] += phi[i] * lum;
          }
          sums.luminance += lum;
          sums.count += 1.0;
        }
      }
    }
  });
  FitSums total;
  for (const FitSums& sums : records) {
    for (int i = 0; i < terms * terms; ++i) total.matrix[static_cast<std::size_t>(i)] += sums.matrix[static_cast<std::size_t>(i)];
    for (int i = 0; i < terms; ++i) total.rhs[static_cast<std::size_t>(i)] += sums.rhs[static_cast<std::size_t>(i)];
    total.luminance += sums.luminance;
    total.count += sums.count;
  }
  return total;
}

// The n fitted coefficients: Gauss-Jordan elimination with partial pivoting
// on the symmetric normal matrix (upper triangle in slot i·n + j) beside the
// right-hand side.
std::array<double, kMaxTerms> solveSurface(const double* matrix, const double* rhs, int terms, double mean) {
  double m[kMaxTerms][kMaxTerms + 1] = {};
  for (int i = 0; i < terms; ++i) {
    for (int j = 0; j < terms; ++j) m[i][j] = matrix[std::min(i, j) * terms + std::max(i, j)];
    m[i][terms] = rhs[i];
  }
  std::array<double, kMaxTerms> c{};
  for (int k = 0; k < terms; ++k) {
    int pivot = k;
    for (int r = k + 1; r < terms; ++r) {
      if (std::fabs(m[r][k]) > std::fabs(m[pivot][k])) pivot = r;
    }
    // Singular, or too close to it to trust: the flat surface at the mean.
    if (!(std::fabs(m[pivot][k]) >= 1e-12)) {
      c.fill(0.0);
      c[0] = mean;
      return c;
    }
    if (pivot != k) std::swap(m[k], m[pivot]);
    for (int r = 0; r < terms; ++r) {
      if (r == k) continue;
      const double f = -m[r][k] / m[k][k];
      for (int j = k; j <= terms; ++j) m[r][j] += m[k][j] * f;
    }
  }
  for (int i = 0; i < terms; ++i) c[static_cast<std::size_t>(i)] = m[i][terms] / m[i][i];
  return c;
}

class FlatFieldNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long degree = paramIndex(ctx, "degree");
    const long long mode = paramIndex(ctx, "mode");
    const float strength = paramStrength(ctx);  // 1.5 acts as 1
    if (!(strength > 0.0f)) return passInputThrough(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int terms = degree == 1 ? 6 : 3;
    const double sx = std::max(src->desc.width, 2) - 1;
    const double sy = std::max(src->desc.height, 2) - 1;
    FitSums sums;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) sums = accumulate<N>(ctx, *src, terms, sx, sy);
    });
    if (!(sums.count > 0.0)) return passInputThrough(ctx);
    const double mean = sums.luminance / sums.count;
    const std::array<double, kMaxTerms> c = solveSurface(sums.matrix.data(), sums.rhs.data(), terms, mean);

    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const auto m = static_cast<float>(mean);
    const float g = strength;
    const bool divisive = mode == 1;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      constexpr int M = N < 3 ? N : 3;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          float surface[core::kTileSize];
          double phi[kMaxTerms];
          for (int y = 0; y < tile.rows; ++y) {
            const double v = 2.0 * (tile.y0 + y) / sy - 1.0;
            for (int x = 0; x < tile.columns; ++x) {
              basis(2.0 * (tile.x0 + x) / sx - 1.0, v, phi);
              double s = 0.0;
              for (int i = 0; i < terms; ++i) s += c[static_cast<std::size_t>(i)] * phi[i];
              surface[x] = static_cast<float>(s);
            }
            const float* __restrict from = in + tileOffset(0, y, N);
            float* __restrict to = tile.out + tileOffset(0, y, N);
            if (divisive) {
              for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
                // A surface at or below 1e-6 (or NaN) divides by 1e-6.
                const float s = surface[x] >= 1e-6f ? surface[x] : 1e-6f;
#pragma GCC unroll 4
                for (int ch = 0; ch < M; ++ch) {
                  const float p = from[x * N + ch];
                  to[x * N + ch] = p + ((p * m) / s - p) * g;
                }
                if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
              }
            } else {
              for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
                const float s = surface[x];
#pragma GCC unroll 4
                for (int ch = 0; ch < M; ++ch) {
                  const float p = from[x * N + ch];
                  to[x * N + ch] = p + (((p - s) + m) - p) * g;
                }
                if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
              }
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

runtime::ParamSpec options(const char* key, const char* label, std::vector<std::string> labels) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
          .enumLabels = std::move(labels)};
}

}  // namespace

bool registerFlatFieldNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<FlatFieldNode>(
      registry, types, "velto.adjust.flatfield", "Beleuchtungsausgleich",
      "Schätzt eine großflächige Beleuchtungs-Unregelmäßigkeit per Least-Squares-Flächenfit auf die Helligkeit und "
      "gleicht sie aus, subtraktiv oder divisiv, linear oder quadratisch.",
      {options("degree", "Grad", {"Linear", "Quadratisch"}), options("mode", "Modus", {"Subtraktiv", "Divisiv"}),
       adjustSlider("strength", "Stärke", 1.0, 0.0, 1.0)});
}

}  // namespace velto::nodes::detail
