// velto.color.tetrawarp: the RGB cube deformed around its eight corners. Each
// corner moves by its own hue, saturation and luma offsets; a pixel moves by
// the tetrahedral (or trilinear) blend of the eight corner displacements.
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/rgba_lanes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

using Rgb = std::array<float, 3>;

struct Anchor {
  char const* key;
  char const* label;
  Rgb corner;
  Rgb chroma;  // unit chroma direction, before the 1/sqrt(6)
};

enum Corner { kRed, kYellow, kGreen, kCyan, kBlue, kMagenta, kWhite, kBlack, kCorners };

// White and black have no chroma of their own: their saturation adds a tint
// that starts towards red.
constexpr std::array<Anchor, kCorners> kAnchors = {{
    {"red", "Rot", {1, 0, 0}, {2, -1, -1}},
    {"yellow", "Gelb", {1, 1, 0}, {1, 1, -2}},
    {"green", "Grün", {0, 1, 0}, {-1, 2, -1}},
    {"cyan", "Cyan", {0, 1, 1}, {-2, 1, 1}},
    {"blue", "Blau", {0, 0, 1}, {-1, -1, 2}},
    {"magenta", "Magenta", {1, 0, 1}, {1, -2, 1}},
    {"white", "Weiß", {1, 1, 1}, {2, -1, -1}},
    {"black", "Schwarz", {0, 0, 0}, {2, -1, -1}},
}};

struct OffsetKind {
  char const* key;
  char const* label;
  double min, max;
  char const* unit;
};

constexpr std::array<OffsetKind, 3> kKinds = {{
    {"Hue", "Farbton", -180.0, 180.0, "°"},
    {"Sat", "Sättigung", -1.0, 2.0, ""},
    {"Luma", "Luma", -1.0, 1.0, ""},
}};

using Offsets = std::array<std::array<double, 3>, kCorners>;

Offsets readOffsets(runtime::EvalContext& ctx) {
  Offsets o{};
  for (std::size_t i = 0; i < kCorners; ++i) {
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      o[i][k] = paramDouble(ctx, (std::string(kAnchors[i].key) + kKinds[k].key).c_str());
    }
  }
  return o;
}

bool allZero(Offsets const& o) {
  for (auto const& anchor : o) {
    for (double v : anchor) {
      if (v != 0.0) return false;
    }
  }
  return true;
}

using Displacements = std::array<Rgb, kCorners>;

// Each corner moved by saturation along its chroma direction, turned about
// the grey axis by the hue angle (Rodrigues) and lifted by the luma; the
// table holds new position minus corner.
Displacements anchorDisplacements(Offsets const& o) {
  Displacements d{};
  float const chromaScale = std::sqrt(2.0f / 3.0f) / std::sqrt(6.0f);
  float const invSqrt3 = 1.0f / std::sqrt(3.0f);
  for (std::size_t i = 0; i < kCorners; ++i) {
    Anchor const& a = kAnchors[i];
    float const hue = static_cast<float>(o[i][0]);
    float const sat = static_cast<float>(o[i][1]);
    float const luma = static_cast<float>(o[i][2]);
    Rgb p{};
    for (int c = 0; c < 3; ++c) p[c] = a.corner[c] + sat * chromaScale * a.chroma[c];
    float const theta = hue * std::numbers::pi_v<float> / 180.0f;
    float const cosT = std::cos(theta);
    float const sinT = std::sin(theta) * invSqrt3;
    float const axial = (1.0f - cosT) / 3.0f * (p[0] + p[1] + p[2]);
    Rgb const cross = {p[2] - p[1], p[0] - p[2], p[1] - p[0]};
    for (int c = 0; c < 3; ++c) d[i][c] = p[c] * cosT + sinT * cross[c] + axial + luma - a.corner[c];
  }
  return d;
}

// Weights of the tetrahedron of the cube that holds (r, g, b): black 1 - max,
// white min, the largest channel's primary max - mid, the two largest
// channels' secondary mid - min. Ties favour red, then green, then blue.
inline void tetrahedralWeights(float r, float g, float b, std::array<float, kCorners>& w) {
  w = {};
  float hi, mid, lo;
  int primary, secondary;
  if (r >= g) {
    if (r >= b) {
      primary = kRed;
      hi = r;
      if (g >= b) secondary = kYellow, mid = g, lo = b;
      else secondary = kMagenta, mid = b, lo = g;
    } else {
      primary = kBlue, hi = b, secondary = kMagenta, mid = r, lo = g;
    }
  } else if (g >= b) {
    primary = kGreen;
    hi = g;
    if (r >= b) secondary = kYellow, mid = r, lo = b;
    else secondary = kCyan, mid = b, lo = r;
  } else {
    primary = kBlue, hi = b, secondary = kCyan, mid = g, lo = r;
  }
  w[kBlack] = 1.0f - hi;
  w[kWhite] = lo;
  w[primary] = hi - mid;
  w[secondary] = mid - lo;
}

inline void trilinearWeights(float r, float g, float b, std::array<float, kCorners>& w) {
  float const r0 = 1.0f - r, g0 = 1.0f - g, b0 = 1.0f - b;
  w[kRed] = r * g0 * b0;
  w[kYellow] = r * g * b0;
  w[kGreen] = r0 * g * b0;
  w[kCyan] = r0 * g * b;
  w[kBlue] = r0 * g0 * b;
  w[kMagenta] = r * g0 * b;
  w[kWhite] = r * g * b;
  w[kBlack] = r0 * g0 * b0;
}

// The displacement the weights give, corner by corner in index order, a zero
// weight adding nothing.
inline void warpPixel(std::array<float, kCorners> const& w, Displacements const& d, float& r, float& g, float& b) {
  float dr = 0.0f, dg = 0.0f, db = 0.0f;
  for (int i = 0; i < kCorners; ++i) {
    if (w[i] == 0.0f) continue;
    dr = std::fma(w[i], d[i][0], dr);
    dg = std::fma(w[i], d[i][1], dg);
    db = std::fma(w[i], d[i][2], db);
  }
  r += dr;
  g += dg;
  b += db;
}

#if defined(__AVX2__)
// The tetrahedral warp of eight pixels, the branches of tetrahedralWeights
// as lane selections. At most four weights are non-zero (the primary, the
// secondary, white and black); they are added in corner-index order, as the
// one-pixel form does, so each lane gets its very floats.
struct CornerLanes {
  __m256 d[kCorners][3];

  explicit CornerLanes(Displacements const& displacement) {
    for (std::size_t i = 0; i < kCorners; ++i) {
      for (std::size_t c = 0; c < 3; ++c) d[i][c] = _mm256_set1_ps(displacement[i][c]);
    }
  }
};

// mask ? a : b
inline __m256 pick(__m256 mask, __m256 a, __m256 b) { return _mm256_blendv_ps(b, a, mask); }

inline __m256 addWeighted(__m256 sum, __m256 w, __m256 d) {
  return pick(_mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_EQ_OQ), sum, _mm256_fmadd_ps(w, d, sum));
}

inline void tetrahedralEight(CornerLanes const& k, __m256& r, __m256& g, __m256& b) {
  __m256 const rg = _mm256_cmp_ps(r, g, _CMP_GE_OQ);
  __m256 const rb = _mm256_cmp_ps(r, b, _CMP_GE_OQ);
  __m256 const gb = _mm256_cmp_ps(g, b, _CMP_GE_OQ);
  // The four branches: red largest; blue above red above green; green
  // largest; blue above green above red.
  __m256 const redTop = _mm256_and_ps(rg, rb);
  __m256 const blueOverRed = _mm256_andnot_ps(rb, rg);
  __m256 const greenTop = _mm256_andnot_ps(rg, gb);
  __m256 const blueOverGreen = _mm256_andnot_ps(_mm256_or_ps(rg, gb), _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
  __m256 const hi = pick(redTop, r, pick(greenTop, g, b));
  __m256 const mid = pick(redTop, pick(gb, g, b), pick(blueOverRed, r, pick(greenTop, pick(rb, r, b), g)));
  __m256 const lo = pick(redTop, pick(gb, b, g), pick(blueOverRed, g, pick(greenTop, pick(rb, b, r), r)));
  __m256 const yellow = _mm256_or_ps(_mm256_and_ps(redTop, gb), _mm256_and_ps(greenTop, rb));
  __m256 const magenta = _mm256_or_ps(_mm256_andnot_ps(gb, redTop), blueOverRed);
  // Yellow before green and cyan before blue: the secondary comes first.
  __m256 const secondaryFirst = _mm256_or_ps(_mm256_and_ps(greenTop, rb), blueOverGreen);
  __m256 const wPrimary = _mm256_sub_ps(hi, mid);
  __m256 const wSecondary = _mm256_sub_ps(mid, lo);
  __m256 const wFirst = pick(secondaryFirst, wSecondary, wPrimary);
  __m256 const wSecond = pick(secondaryFirst, wPrimary, wSecondary);
  __m256 const wBlack = _mm256_sub_ps(_mm256_set1_ps(1.0f), hi);
  __m256* const channel[3] = {&r, &g, &b};
  for (std::size_t c = 0; c < 3; ++c) {
    __m256 const dPrimary = pick(redTop, k.d[kRed][c], pick(greenTop, k.d[kGreen][c], k.d[kBlue][c]));
    __m256 const dSecondary = pick(yellow, k.d[kYellow][c], pick(magenta, k.d[kMagenta][c], k.d[kCyan][c]));
    __m256 sum = _mm256_setzero_ps();
    sum = addWeighted(sum, wFirst, pick(secondaryFirst, dSecondary, dPrimary));
    sum = addWeighted(sum, wSecond, pick(secondaryFirst, dPrimary, dSecondary));
    sum = addWeighted(sum, lo, k.d[kWhite][c]);
    sum = addWeighted(sum, wBlack, k.d[kBlack][c]);
    *channel[c] = _mm256_add_ps(*channel[c], sum);
  }
}

// The tetrahedral warp a tile row at a time: the pixels as planes, eight at a
// time, the rest one by one.
void tetrahedralImage(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out,
                      Displacements const& d) {
  CornerLanes const lanes(d);
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](TileSpan const& tile) {
        float const* in = src.tiles[tile.index]->data;
        auto const columns = static_cast<std::size_t>(tile.columns);
        float plane[3][core::kTileSize];
        for (int y = 0; y < tile.rows; ++y) {
          float const* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          if constexpr (N == 4) {
            // Eight pixels turned into channel registers and back, alpha untouched.
            std::size_t x = 0;
            for (; x + 8 <= columns; x += 8) {
              __m256 r = _mm256_loadu_ps(from + 4 * x);
              __m256 g = _mm256_loadu_ps(from + 4 * x + 8);
              __m256 b = _mm256_loadu_ps(from + 4 * x + 16);
              __m256 a = _mm256_loadu_ps(from + 4 * x + 24);
              core::transposeRgbaEight(r, g, b, a);
              tetrahedralEight(lanes, r, g, b);
              core::transposeRgbaEight(r, g, b, a);
              _mm256_storeu_ps(to + 4 * x, r);
              _mm256_storeu_ps(to + 4 * x + 8, g);
              _mm256_storeu_ps(to + 4 * x + 16, b);
              _mm256_storeu_ps(to + 4 * x + 24, a);
            }
            for (; x < columns; ++x) {
              float r = from[4 * x], g = from[4 * x + 1], b = from[4 * x + 2];
              std::array<float, kCorners> w;
              tetrahedralWeights(r, g, b, w);
              warpPixel(w, d, r, g, b);
              to[4 * x] = r;
              to[4 * x + 1] = g;
              to[4 * x + 2] = b;
              to[4 * x + 3] = from[4 * x + 3];
            }
            continue;
          }
          // A channel the image lacks is read as 0.
          for (std::size_t x = 0; x < columns; ++x) {
            for (int c = 0; c < 3; ++c) plane[c][x] = c < N ? from[x * N + (c < N ? c : 0)] : 0.0f;
          }
          std::size_t x = 0;
          for (; x + 8 <= columns; x += 8) {
            __m256 r = _mm256_loadu_ps(plane[0] + x);
            __m256 g = _mm256_loadu_ps(plane[1] + x);
            __m256 b = _mm256_loadu_ps(plane[2] + x);
            tetrahedralEight(lanes, r, g, b);
            _mm256_storeu_ps(plane[0] + x, r);
            _mm256_storeu_ps(plane[1] + x, g);
            _mm256_storeu_ps(plane[2] + x, b);
          }
          for (; x < columns; ++x) {
            std::array<float, kCorners> w;
            tetrahedralWeights(plane[0][x], plane[1][x], plane[2][x], w);
            warpPixel(w, d, plane[0][x], plane[1][x], plane[2][x]);
          }
          for (std::size_t x = 0; x < columns; ++x) {
            for (int c = 0; c < (N < 3 ? N : 3); ++c) to[x * N + c] = plane[c][x];
            if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
          }
        }
      });
    }
  });
}
#endif

template <bool Tetrahedral>
void warpImage(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out,
               Displacements const& d) {
#if defined(__AVX2__)
  if constexpr (Tetrahedral) return tetrahedralImage(ctx, src, out, d);
#endif
  mapTriples(ctx, src, out, [&d](float& r, float& g, float& b) {
    std::array<float, kCorners> w;
    if constexpr (Tetrahedral) tetrahedralWeights(r, g, b, w);
    else trilinearWeights(r, g, b, w);
    warpPixel(w, d, r, g, b);
  });
}

class TetraWarpNode final : public GradingPointNode {
 public:
  using GradingPointNode::GradingPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    Offsets const offsets = readOffsets(ctx);
    long long const mode = paramIndex(ctx, "mode");
    if (allZero(offsets)) return passInputThrough(ctx);
    Displacements const d = anchorDisplacements(offsets);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    if (mode == 0) warpImage<true>(ctx, *src, *out, d);
    else warpImage<false>(ctx, *src, *out, d);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerTetraWarpNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  std::vector<runtime::ParamSpec> params;
  for (Anchor const& a : kAnchors) {
    for (OffsetKind const& k : kKinds) {
      runtime::ParamSpec spec = adjustSlider("", "", 0.0, k.min, k.max);
      spec.key = std::string(a.key) + k.key;
      spec.label = std::string(a.label) + ": " + k.label;
      spec.unit = k.unit;
      params.push_back(std::move(spec));
    }
  }
  params.push_back(enumParam("mode", "Modus", 0, {"Linear Tetrahedral", "C3 Smooth Tetra"}));
  return registerPointNode<TetraWarpNode>(
      registry, types,
      {"velto.color.tetrawarp", "Tetraeder-Farbverformer", "Color",
       "Verformt den Farbwürfel lokal um 8 Ankerpunkte: Rot, Gelb, Grün, Cyan, Blau, Magenta, Weiß und Schwarz. "
       "Jeder Anker hat eigene Offsets für Farbton, Sättigung und Luma.",
       {0, 1, 0}},
      std::move(params));
}

}  // namespace velto::nodes::detail
