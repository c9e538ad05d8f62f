// velto.filter.chromab: lateral colour fringing. Red and blue are drawn
// 1 + strength times as large about a centre and resampled bilinearly; green
// stays as the anchor, alpha and further channels pass through. Positions that
// map outside the image repeat the edge pixel.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Where one output column (or row) reads its source along that axis: the two
// neighbouring source positions and the weight of the second.
struct SourceTap {
  int tile0 = 0;    // tile column (row) of the first position
  int inTile0 = 0;  // its position inside that tile
  int tile1 = 0;
  int inTile1 = 0;
  double fraction = 0.0;
};

// Taps along one axis of `size` pixels for the scale 1 + strength about
// `centre`. A source position that is not a number (a strength of -1 puts the
// centre at 0 / 0) reads the first pixel.
std::vector<SourceTap> axisTaps(int size, double centre, double strength) {
  std::vector<SourceTap> taps(static_cast<std::size_t>(size));
  const double last = static_cast<double>(size - 1);
  for (int i = 0; i < size; ++i) {
    double s = centre + (static_cast<double>(i) - centre) / (1.0 + strength);
    if (!(s >= 0.0)) s = 0.0;
    if (s > last) s = last;
    const int p0 = static_cast<int>(std::floor(s));
    const int p1 = p0 + 1 < size ? p0 + 1 : size - 1;
    SourceTap& t = taps[static_cast<std::size_t>(i)];
    t.tile0 = p0 / core::kTileSize;
    t.inTile0 = p0 % core::kTileSize;
    t.tile1 = p1 / core::kTileSize;
    t.inTile1 = p1 % core::kTileSize;
    t.fraction = s - p0;
  }
  return taps;
}

// Where one output column reads its source, in the form the row loop wants:
// the tile columns of its two positions, their sample offsets inside a tile
// row (channel 0), and the two weights, 1 - fraction and fraction.
struct ColumnTap {
  int tile0 = 0;
  int offset0 = 0;
  int tile1 = 0;
  int offset1 = 0;
  double weight0 = 1.0;
  double weight1 = 0.0;
};

std::vector<ColumnTap> columnTaps(const std::vector<SourceTap>& taps, int channels) {
  std::vector<ColumnTap> columns(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) {
    const SourceTap& t = taps[i];
    columns[i] = {t.tile0, t.inTile0 * channels, t.tile1, t.inTile1 * channels, 1.0 - t.fraction, t.fraction};
  }
  return columns;
}

// One scaled channel's taps along both axes.
struct ScaledChannel {
  int channel = 0;
  std::vector<ColumnTap> columns;
  std::vector<SourceTap> rows;
};

// One source row of a scaled channel blended across for each output column of
// a tile: the two taps of the column in double. `row` holds, per tile column,
// the start of the source row inside that tile, offset to the channel. An
// output row blends two of these rows, and the next output row mostly one of
// the same two, so each is made once and held.
inline void acrossRow(const float* const* row, const ColumnTap* columns, int count, double* into) {
  for (int x = 0; x < count; ++x) {
    const ColumnTap& c = columns[x];
    into[x] = c.weight0 * static_cast<double>(row[c.tile0][c.offset0]) +
              c.weight1 * static_cast<double>(row[c.tile1][c.offset1]);
  }
}

// The output row from its two source rows blended across, in double. The
// stride is a constant so that the write compiles to a plain store.
template <int N>
inline void downRow(const double* upper, const double* lower, int count, double rowWeight0, double rowWeight1,
                    float* to) {
  for (int x = 0; x < count; ++x) {
    to[static_cast<std::size_t>(x) * N] = static_cast<float>(rowWeight0 * upper[x] + rowWeight1 * lower[x]);
  }
}

class ChromaticAberrationNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double strengthRed = std::get<double>(ctx.param("strengthRed"));
    const double strengthBlue = std::get<double>(ctx.param("strengthBlue"));
    const double centerX = std::get<double>(ctx.param("centerX"));
    const double centerY = std::get<double>(ctx.param("centerY"));
    if (strengthRed == 0.0 && strengthBlue == 0.0) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // Every sample inside the image is copied or blended below.
    std::optional<core::ImageBuffer> out =
        makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    out->desc.originPath = src->desc.originPath;
    const int width = src->desc.width;
    const int height = src->desc.height;
    const int channels = src->desc.channels;
    const double cx = centerX * width;
    const double cy = centerY * height;

    std::vector<ScaledChannel> scaled;
    if (strengthRed != 0.0) {
      scaled.push_back({0, columnTaps(axisTaps(width, cx, strengthRed), channels), axisTaps(height, cy, strengthRed)});
    }
    if (strengthBlue != 0.0 && channels >= 3) {
      scaled.push_back(
          {2, columnTaps(axisTaps(width, cx, strengthBlue), channels), axisTaps(height, cy, strengthBlue)});
    }

    withChannelCount(channels, [&](auto channelCount) {
      constexpr int N = decltype(channelCount)::value;
      forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
        const float* in = src->tiles[tile.index]->data;
        for (int y = 0; y < tile.rows; ++y) {
          const std::size_t offset = tileOffset(0, y, N);
          std::copy(in + offset, in + offset + static_cast<std::size_t>(tile.columns) * N, tile.out + offset);
        }
        std::vector<const float*> starts(static_cast<std::size_t>(src->tilesAcross()));
        // The two source rows last blended across, by image row (-1: none).
        std::vector<double> held[2] = {std::vector<double>(static_cast<std::size_t>(tile.columns)),
                                       std::vector<double>(static_cast<std::size_t>(tile.columns))};
        for (const ScaledChannel& s : scaled) {
          const ColumnTap* columns = s.columns.data() + tile.x0;
          // The tile columns this tile's pixels read.
          int first = columns[0].tile0;
          int last = columns[0].tile1;
          for (int x = 0; x < tile.columns; ++x) {
            first = std::min(first, columns[x].tile0);
            last = std::max(last, columns[x].tile1);
          }
          int heldRow[2] = {-1, -1};
          const auto blendAcross = [&](int slot, int tileRow, int inTile) {
            for (int t = first; t <= last; ++t) {
              starts[static_cast<std::size_t>(t)] = src->tile(t, tileRow)->data + tileOffset(0, inTile, N) + s.channel;
            }
            acrossRow(starts.data(), columns, tile.columns, held[slot].data());
            heldRow[slot] = tileRow * core::kTileSize + inTile;
          };
          const auto slotOf = [&](int imageRow) {
            return heldRow[0] == imageRow ? 0 : (heldRow[1] == imageRow ? 1 : -1);
          };
          for (int y = 0; y < tile.rows; ++y) {
            const SourceTap& row = s.rows[static_cast<std::size_t>(tile.y0 + y)];
            const int upperRow = row.tile0 * core::kTileSize + row.inTile0;
            const int lowerRow = row.tile1 * core::kTileSize + row.inTile1;
            int upper = slotOf(upperRow);
            if (upper < 0) {
              upper = slotOf(lowerRow) == 0 ? 1 : 0;  // keep the lower row when it is held
              blendAcross(upper, row.tile0, row.inTile0);
            }
            int lower = slotOf(lowerRow);
            if (lower < 0) {
              lower = 1 - upper;
              blendAcross(lower, row.tile1, row.inTile1);
            }
            downRow<N>(held[upper].data(), held[lower].data(), tile.columns, 1.0 - row.fraction, row.fraction,
                       tile.out + tileOffset(0, y, N) + s.channel);
          }
        }
      });
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerChromaticAberrationNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.chromab";
  d.displayName = "Chromatische Aberration";
  d.category = "Filter";
  d.description =
      "Verschiebt Rot- und Blau-Kanal radial vom Bildzentrum aus (Grün bleibt Anker), simuliert den Farbsaum eines "
      "Objektivs, oder korrigiert ihn grob, je nach Vorzeichen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "strengthRed", .label = "Stärke Rot", .kind = runtime::ParamKind::Float, .defaultValue = 0.01,
       .min = -0.05, .max = 0.05, .uiHint = "slider"},
      {.key = "strengthBlue", .label = "Stärke Blau", .kind = runtime::ParamKind::Float, .defaultValue = -0.01,
       .min = -0.05, .max = 0.05, .uiHint = "slider"},
      {.key = "centerX", .label = "Zentrum X", .kind = runtime::ParamKind::Float, .defaultValue = 0.5, .min = 0.0,
       .max = 1.0, .uiHint = "slider"},
      {.key = "centerY", .label = "Zentrum Y", .kind = runtime::ParamKind::Float, .defaultValue = 0.5, .min = 0.0,
       .max = 1.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ChromaticAberrationNode>(d));
}

}  // namespace velto::nodes::detail
