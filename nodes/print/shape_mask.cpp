// velto.gen.shapemask: a soft ellipse or rectangle ("power window") at the
// size of its input, with centre, size, rotation and a feather that lies wholly
// outside the shape.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "nodes/common/context_params.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/print/shape_mask.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

float shapeMaskValue(const ShapeMaskGeometry& g, float x, float y) {
  const float dx = x - g.cx;
  const float dy = y - g.cy;
  const float u = dx * g.c - dy * g.s;
  const float v = dx * g.s + dy * g.c;
  float d;
  if (g.rectangle) {
    const float qx = std::abs(u) - g.rx;
    const float qy = std::abs(v) - g.ry;
    const float ox = qx > 0.0f ? qx : 0.0f;
    const float oy = qy > 0.0f ? qy : 0.0f;
    d = std::min(std::max(qx, qy), 0.0f) + std::sqrt(ox * ox + oy * oy);
  } else {
    const float rho = std::sqrt(u * u + v * v);
    float radius = 0.0f;
    if (rho > 1e-6f) {
      float k = 0.0f;
      if (g.rx > 1e-6f) {
        const float a = u / rho;
        k += a * a / (g.rx * g.rx);
      }
      if (g.ry > 1e-6f) {
        const float b = v / rho;
        k += b * b / (g.ry * g.ry);
      }
      if (k > 0.0f) radius = 1.0f / std::sqrt(k);
    }
    d = rho - radius;
  }
  float m;
  if (g.feather > 0.0f) {
    const float t = std::clamp(d / g.feather, 0.0f, 1.0f);
    m = 1.0f - t * t * (3.0f - 2.0f * t);
  } else {
    m = d <= 0.0f ? 1.0f : 0.0f;
  }
  return g.invert ? 1.0f - m : m;
}

namespace {

class ShapeMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const float W = static_cast<float>(src->desc.width);
    const float H = static_cast<float>(src->desc.height);
    ShapeMaskGeometry g;
    g.rectangle = intParam(ctx, "shape") == 1;
    g.invert = boolParam(ctx, "invert");
    g.cx = static_cast<float>(doubleParam(ctx, "centerX")) * W;
    g.cy = static_cast<float>(doubleParam(ctx, "centerY")) * H;
    g.rx = std::max(static_cast<float>(doubleParam(ctx, "sizeWidth")), 0.0f) * 0.5f * W;
    g.ry = std::max(static_cast<float>(doubleParam(ctx, "sizeHeight")), 0.0f) * 0.5f * H;
    g.feather = std::max(static_cast<float>(doubleParam(ctx, "feather")), 0.0f) * std::sqrt(W * W + H * H);
    const float angle = static_cast<float>(doubleParam(ctx, "rotation")) * 3.14159274f / -180.0f;
    g.s = std::sin(angle);
    g.c = std::cos(angle);

    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      constexpr int M = N < 3 ? N : 3;
      forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
        const float* in = src->tiles[tile.index]->data;
        for (int y = 0; y < tile.rows; ++y) {
          float* to = tile.out + tileOffset(0, y, N);
          const float* from = in + tileOffset(0, y, N);
          const float py = static_cast<float>(tile.y0 + y);
          for (int x = 0; x < tile.columns; ++x) {
            const float m = shapeMaskValue(g, static_cast<float>(tile.x0 + x), py);
            for (int c = 0; c < M; ++c) to[x * N + c] = m;
            if constexpr (N >= 4) to[x * N + 3] = from[x * N + 3];
          }
        }
      });
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // Each output pixel reads only its own input pixel (alpha). The descriptor's
  // whole-image flag still keeps the node out of LUT bakes and region
  // cropping, as its value depends on position and image size.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

runtime::ParamSpec slider(const char* key, const char* label, double value, double min, double max,
                          const char* unit = "") {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value, .min = min, .max = max,
          .uiHint = "slider", .unit = unit};
}

}  // namespace

bool registerShapeMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.shapemask";
  d.displayName = "Formmaske";
  d.category = "Generate";
  d.description =
      "Erzeugt eine geometrische Graustufen-Maske (Kreis/Ellipse oder Rechteck) mit Mitte, Größe, Rotation und "
      "weicher Kante. Ein „Power Window“ zur Weiterverwendung in Maskenmix oder als Maskeneingang eines Filters.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}};
  d.params = {
      {.key = "shape", .label = "Form", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Kreis/Ellipse", "Rechteck"}},
      slider("centerX", "Mitte X", 0.5, 0.0, 1.0),
      slider("centerY", "Mitte Y", 0.5, 0.0, 1.0),
      slider("sizeWidth", "Größe Breite", 0.5, 0.0, 2.0),
      slider("sizeHeight", "Größe Höhe", 0.5, 0.0, 2.0),
      slider("rotation", "Rotation", 0.0, -180.0, 180.0, "°"),
      slider("feather", "Weiche Kante", 0.05, 0.0, 1.0),
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ShapeMaskNode>(d));
}

}  // namespace velto::nodes::detail
