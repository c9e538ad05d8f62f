// velto.filter.gateweave: the picture instability of an old projector. The
// whole image moves by a seeded sub-pixel offset and its colour channels take
// a flicker gain; neighbouring seeds share draws, so stepping the seed gives a
// sequence whose smoothness is a parameter.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/film/edge_rules.h"
#include "nodes/film/grain_field.h"
#include "nodes/film/lens_effects.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kSeed = "seed";
constexpr std::string_view kAmplitudeX = "weaveAmplitudeX";
constexpr std::string_view kAmplitudeY = "weaveAmplitudeY";
constexpr std::string_view kSmoothness = "smoothness";
constexpr std::string_view kFlicker = "flickerStrength";
constexpr std::string_view kEdge = "edge";

std::uint64_t step64(std::uint64_t s) { return splitMix64(s + 0x9e3779b97f4a7c15ULL); }

// Draw j of a state word: 2u − 1 with u uniform in [0, 1), in single precision.
float draw(std::uint64_t state, std::uint64_t j) {
  const double u = static_cast<double>(step64(state + j * 0xc2b2ae35ULL) >> 11) / 9007199254740992.0;
  return static_cast<float>(2.0 * u - 1.0);
}

// One side's taps for every output index p: the two source indices p − d
// falls between under the edge rule (−1 reads zero) and the single-precision
// weight of the second. Rows and columns are independent, so the pixel pass
// needs no per-pixel floor or index rule.
struct SideTaps {
  std::vector<std::int64_t> first;
  std::vector<std::int64_t> second;
  std::vector<float> weight;
};

SideTaps sideTaps(int size, double shift, long long edge) {
  SideTaps t;
  const auto n = static_cast<std::size_t>(size);
  t.first.resize(n);
  t.second.resize(n);
  t.weight.resize(n);
  for (int p = 0; p < size; ++p) {
    const double s = edgeRulePosition(static_cast<double>(p) - shift);
    const double f = std::floor(s);
    const auto i0 = static_cast<std::int64_t>(f);
    const auto k = static_cast<std::size_t>(p);
    t.first[k] = edgeRuleIndex(i0, size, edge);
    t.second[k] = edgeRuleIndex(i0 + 1, size, edge);
    t.weight[k] = static_cast<float>(s - f);
  }
  return t;
}

// Where each source column lives: its tile column and its offset inside a
// tile row. Column −1 points at the zero slot (tile column `across`).
struct ColumnPlace {
  std::vector<int> tile;
  std::vector<std::size_t> offset;
};

ColumnPlace columnPlaces(const std::vector<std::int64_t>& columns, int across, int channels) {
  ColumnPlace p;
  p.tile.resize(columns.size());
  p.offset.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::int64_t c = columns[i];
    p.tile[i] = c < 0 ? across : static_cast<int>(c / core::kTileSize);
    p.offset[i] = c < 0 ? 0 : static_cast<std::size_t>(c % core::kTileSize) * static_cast<std::size_t>(channels);
  }
  return p;
}

struct Weave {
  SideTaps cols;
  SideTaps rows;
  ColumnPlace c0;
  ColumnPlace c1;
  // Column x's two weights 1 − fx and fx, repeated for each of its samples.
  std::vector<float> keep;
  std::vector<float> take;
  // The end of the run of columns from x on whose taps step one sample
  // apart inside one tile each, so that a run reads two contiguous spans.
  std::vector<int> runEnd;
  float gain = 1.0f;
};

void settleRuns(Weave& k, int channels) {
  const std::size_t width = k.cols.weight.size();
  const auto n = static_cast<std::size_t>(channels);
  k.keep.resize(width * n);
  k.take.resize(width * n);
  for (std::size_t x = 0; x < width; ++x) {
    const float fx = k.cols.weight[x];
    for (std::size_t ch = 0; ch < n; ++ch) {
      k.keep[x * n + ch] = 1.0f - fx;
      k.take[x * n + ch] = fx;
    }
  }
  k.runEnd.resize(width);
  for (std::size_t x = width; x-- > 0;) {
    const bool joins = x + 1 < width && k.c0.tile[x + 1] == k.c0.tile[x] && k.c1.tile[x + 1] == k.c1.tile[x] &&
                       k.c0.offset[x + 1] == k.c0.offset[x] + n && k.c1.offset[x + 1] == k.c1.offset[x] + n;
    k.runEnd[x] = joins ? k.runEnd[x + 1] : static_cast<int>(x) + 1;
  }
}

// The start of source row `row` in every tile column (plus the zero slot), or
// the zero row everywhere for row −1.
void rowStarts(const core::ImageBuffer& src, std::int64_t row, const float* zeros, std::vector<const float*>& starts) {
  const int across = src.tilesAcross();
  if (row < 0) {
    std::fill(starts.begin(), starts.end(), zeros);
    return;
  }
  const int ty = static_cast<int>(row / core::kTileSize);
  const std::size_t within = tileOffset(0, static_cast<int>(row % core::kTileSize), src.desc.channels);
  for (int tx = 0; tx < across; ++tx) {
    starts[static_cast<std::size_t>(tx)] = src.tiles[static_cast<std::size_t>(ty * across + tx)]->data + within;
  }
  starts[static_cast<std::size_t>(across)] = zeros;
}

// One source row blended across for a tile's columns: every channel of
// column c at h[c·N + ch]. The output row then blends two such rows down, so
// each source row is blended across once per tile instead of once for each
// of the two output rows that read it. Inside a run of columns (see
// settleRuns) the taps are two contiguous spans, blended sample by sample.
template <int N>
void blendAcross(const Weave& k, const TileSpan& tile, const std::vector<const float*>& starts, float* h) {
  int c = 0;
  while (c < tile.columns) {
    const auto x = static_cast<std::size_t>(tile.x0 + c);
    const int end = std::min(k.runEnd[x] - tile.x0, tile.columns);
    const float* __restrict a = starts[static_cast<std::size_t>(k.c0.tile[x])] + k.c0.offset[x];
    const float* __restrict b = starts[static_cast<std::size_t>(k.c1.tile[x])] + k.c1.offset[x];
    const float* __restrict keep = k.keep.data() + x * N;
    const float* __restrict take = k.take.data() + x * N;
    float* __restrict to = h + static_cast<std::size_t>(c) * N;
    const auto samples = static_cast<std::size_t>(end - c) * N;
    for (std::size_t i = 0; i < samples; ++i) to[i] = a[i] * keep[i] + b[i] * take[i];
    c = end;
  }
}

template <int N>
void weaveTiles(runtime::EvalContext& ctx, const Weave& k, const core::ImageBuffer& src, core::ImageBuffer& out) {
  constexpr int M = N < 3 ? N : 3;
  constexpr std::int64_t kNoRow = -2;  // below every row index, −1 (the zero row) included
  const int across = src.tilesAcross();
  // One tile row of zeros: a zero slot's offset is 0 and a zero row's offsets
  // stay below a tile row's length.
  static const std::vector<float> zeros(static_cast<std::size_t>(core::kTileSize) * 4, 0.0f);
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    std::vector<const float*> starts(static_cast<std::size_t>(across) + 1);
    alignas(32) float held[2][static_cast<std::size_t>(core::kTileSize) * N];
    std::int64_t heldRow[2] = {kNoRow, kNoRow};
    // The slot holding source row `row`, blended now unless it is held; a
    // row blended now takes the slot other than `keep`.
    const auto slotOf = [&](std::int64_t row, int keep) {
      if (heldRow[0] == row) return 0;
      if (heldRow[1] == row) return 1;
      const int slot = keep == 0 ? 1 : 0;
      rowStarts(src, row, zeros.data(), starts);
      blendAcross<N>(k, tile, starts, held[slot]);
      heldRow[slot] = row;
      return slot;
    };
    const float* in = src.tiles[tile.index]->data;
    const auto samples = static_cast<std::size_t>(tile.columns) * N;
    for (int r = 0; r < tile.rows; ++r) {
      const auto y = static_cast<std::size_t>(tile.y0 + r);
      const std::int64_t below = k.rows.second[y];
      // The top row's slot avoids the bottom row when that one is held.
      const int top = slotOf(k.rows.first[y], heldRow[1] == below ? 1 : 0);
      const int bottom = slotOf(below, top);
      const float* __restrict ht = held[top];
      const float* __restrict hb = held[bottom];
      const float fy = k.rows.weight[y];
      const float gy = 1.0f - fy;
      const float* from = in + tileOffset(0, r, N);
      float* __restrict to = tile.out + tileOffset(0, r, N);
      for (std::size_t i = 0; i < samples; ++i) to[i] = (ht[i] * gy + hb[i] * fy) * k.gain;
      // Alpha is carried over unchanged.
      if constexpr (N > M) {
        for (std::size_t i = M; i < samples; i += N) to[i] = from[i];
      }
    }
  });
}

// A parameter that is not a number counts as `fallback`.
double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

class GateWeaveNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long seed = std::get<long long>(ctx.param(kSeed));
    const double ampX = finiteOr(std::get<double>(ctx.param(kAmplitudeX)), 0.0);
    const double ampY = finiteOr(std::get<double>(ctx.param(kAmplitudeY)), 0.0);
    const double smoothness = finiteOr(std::get<double>(ctx.param(kSmoothness)), 0.0);
    const double flicker = finiteOr(std::get<double>(ctx.param(kFlicker)), 0.0);
    const long long edge = std::get<long long>(ctx.param(kEdge));
    if (!(ampX > 0.0) && !(ampY > 0.0) && !(flicker > 0.0)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const GateWeaveDraws w = gateWeaveDraws(seed, smoothness);
    const auto scale = static_cast<double>(ctx.renderScale());
    Weave k;
    // A shift that is not a number (an infinite amplitude times a zero draw)
    // counts as none.
    const double dx = finiteOr(ampX * static_cast<double>(w.horizontal) * scale, 0.0);
    const double dy = finiteOr(ampY * static_cast<double>(w.vertical) * scale, 0.0);
    k.gain = static_cast<float>(flicker * static_cast<double>(w.flicker) + 1.0);
    // Every sample inside the image is written when the source has tiles;
    // an unusable source leaves the output zero.
    const bool usable = isUsableImage(*src);
    std::optional<core::ImageBuffer> out = makeOutputImage(
        ctx, descriptor(), src->desc, usable ? core::TileFill::ForOverwrite : core::TileFill::Zeroed);
    if (!out) return;
    if (usable) {
      k.cols = sideTaps(src->desc.width, dx, edge);
      k.rows = sideTaps(src->desc.height, dy, edge);
      k.c0 = columnPlaces(k.cols.first, src->tilesAcross(), src->desc.channels);
      k.c1 = columnPlaces(k.cols.second, src->tilesAcross(), src->desc.channels);
      settleRuns(k, src->desc.channels);
      withChannelCount(src->desc.channels, [&](auto channels) {
        constexpr int N = decltype(channels)::value;
        if constexpr (N >= 1) weaveTiles<N>(ctx, k, *src, *out);
      });
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

runtime::ParamSpec slider(std::string_view key, const char* label, double value, double max, const char* group) {
  runtime::ParamSpec p{.key = std::string(key), .label = label, .kind = runtime::ParamKind::Float,
                       .defaultValue = value, .min = 0.0, .max = max, .uiHint = "slider"};
  p.auxTextB = group;
  return p;
}

}  // namespace

GateWeaveDraws gateWeaveDraws(long long seed, double smoothness) {
  const auto s64 = static_cast<std::uint64_t>(seed);
  const std::uint64_t states[3] = {step64(s64 - 1), step64(s64), step64(s64 + 1)};
  const double s = smoothness * 0.5;
  float w[3];
  for (std::uint64_t j = 0; j < 3; ++j) {
    const auto before = static_cast<double>(draw(states[0], j));
    const auto own = static_cast<double>(draw(states[1], j));
    const auto after = static_cast<double>(draw(states[2], j));
    w[j] = static_cast<float>((own + s * (before + after)) / (1.0 + 2.0 * s));
  }
  return {w[0], w[1], w[2]};
}

bool registerGateWeaveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.gateweave";
  d.displayName = "Bildstandfehler";
  d.category = "Filter";
  d.description =
      "Simuliert Bildstandfehler alter Projektoren: leichtes, unregelmäßiges Wackeln des Bildes und "
      "Dichteflackern. Pro „Startwert“ entsteht ein fester Zustand; mehrere Einzelbilder ergeben sich durch "
      "Ändern des Startwerts.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  runtime::ParamSpec seed{.key = std::string(kSeed), .label = "Startwert", .kind = runtime::ParamKind::Int,
                          .defaultValue = 1LL, .min = 0LL, .max = 1000000000LL, .uiHint = "spinbox"};
  seed.auxTextB = "Bewegung";
  runtime::ParamSpec edge{.key = std::string(kEdge), .label = "Randverhalten", .kind = runtime::ParamKind::Enum,
                          .defaultValue = 0LL, .enumLabels = edgeRuleLabels()};
  edge.auxTextB = "Flackern";
  d.params = {seed,
              slider(kAmplitudeX, "Wackel-Amplitude X", 1.5, 50.0, "Bewegung"),
              slider(kAmplitudeY, "Wackel-Amplitude Y", 1.5, 50.0, "Bewegung"),
              slider(kSmoothness, "Glättung", 0.5, 1.0, "Bewegung"),
              slider(kFlicker, "Flacker-Stärke", 0.1, 1.0, "Flackern"),
              edge};
  return registry.registerNode(d, runtime::makeNodeFactory<GateWeaveNode>(d));
}

}  // namespace velto::nodes::detail
