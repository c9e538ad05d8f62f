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

// One scaled channel's taps along both axes.
struct ScaledChannel {
  int channel = 0;
  std::vector<SourceTap> columns;
  std::vector<SourceTap> rows;
};

inline float sampleAt(const core::ImageBuffer& src, int channels, int channel, const SourceTap& col,
                      const SourceTap& row) {
  auto at = [&](int tileX, int inX, int tileY, int inY) {
    return static_cast<double>(src.tile(tileX, tileY)->data[tileOffset(inX, inY, channels) + channel]);
  };
  const double fx = col.fraction;
  const double fy = row.fraction;
  const double top = (1.0 - fx) * at(col.tile0, col.inTile0, row.tile0, row.inTile0) +
                     fx * at(col.tile1, col.inTile1, row.tile0, row.inTile0);
  const double bottom = (1.0 - fx) * at(col.tile0, col.inTile0, row.tile1, row.inTile1) +
                        fx * at(col.tile1, col.inTile1, row.tile1, row.inTile1);
  return static_cast<float>((1.0 - fy) * top + fy * bottom);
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
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    out->desc.originPath = src->desc.originPath;
    const int width = src->desc.width;
    const int height = src->desc.height;
    const int channels = src->desc.channels;
    const double cx = centerX * width;
    const double cy = centerY * height;

    std::vector<ScaledChannel> scaled;
    if (strengthRed != 0.0) scaled.push_back({0, axisTaps(width, cx, strengthRed), axisTaps(height, cy, strengthRed)});
    if (strengthBlue != 0.0 && channels >= 3) {
      scaled.push_back({2, axisTaps(width, cx, strengthBlue), axisTaps(height, cy, strengthBlue)});
    }

    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const std::size_t offset = tileOffset(0, y, channels);
        std::copy(in + offset, in + offset + static_cast<std::size_t>(tile.columns) * channels, tile.out + offset);
      }
      for (const ScaledChannel& s : scaled) {
        for (int y = 0; y < tile.rows; ++y) {
          const SourceTap& row = s.rows[static_cast<std::size_t>(tile.y0 + y)];
          float* to = tile.out + tileOffset(0, y, channels) + s.channel;
          for (int x = 0; x < tile.columns; ++x) {
            to[static_cast<std::size_t>(x) * channels] =
                sampleAt(*src, channels, s.channel, s.columns[static_cast<std::size_t>(tile.x0 + x)], row);
          }
        }
      }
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
