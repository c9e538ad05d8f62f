// velto.gen.gradient: a linear blend between two linear colours, left to
// right, top to bottom or out from the centre to the corners, in coordinates
// normalised to the image, so a preview shows the full-size pattern.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/color.h"
#include "nodes/common/generator_size.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kWidth = kGeneratorWidth;
constexpr std::string_view kHeight = kGeneratorHeight;
constexpr std::string_view kType = "type";
constexpr std::string_view kColorA = "colorA";
constexpr std::string_view kColorB = "colorB";

class GradientNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long width = std::get<long long>(ctx.param(kWidth));
    const long long height = std::get<long long>(ctx.param(kHeight));
    const long long type = std::get<long long>(ctx.param(kType));
    const core::Color ca = std::get<core::Color>(ctx.param(kColorA));
    const core::Color cb = std::get<core::Color>(ctx.param(kColorB));
    const float scale = ctx.renderScale();
    core::ImageDesc desc;
    desc.width = scaledSide(width, scale);
    desc.height = scaledSide(height, scale);
    desc.channels = 4;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
    if (!out) return;

    const int w = desc.width;
    const int h = desc.height;
    const float cx = static_cast<float>(w - 1) / 2.0f;
    const float cy = static_cast<float>(h - 1) / 2.0f;
    const float corner = std::sqrt(std::fma(cx, cx, cy * cy));
    const float a[4] = {ca.r, ca.g, ca.b, ca.a};
    const float span[4] = {cb.r - ca.r, cb.g - ca.g, cb.b - ca.b, cb.a - ca.a};
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        const int py = tile.y0 + y;
        float* p = tile.out + tileOffset(0, y, 4);
        for (int x = 0; x < tile.columns; ++x, p += 4) {
          const int px = tile.x0 + x;
          float t = 0.0f;
          if (type == 0) {
            t = w >= 2 ? static_cast<float>(px) / static_cast<float>(w - 1) : 0.0f;
          } else if (type == 1) {
            t = h >= 2 ? static_cast<float>(py) / static_cast<float>(h - 1) : 0.0f;
          } else if (corner > 0.0f) {
            const float dx = static_cast<float>(px) - cx;
            const float dy = static_cast<float>(py) - cy;
            t = std::sqrt(std::fma(dx, dx, dy * dy)) / corner;
          }
          t = std::clamp(t, 0.0f, 1.0f);
          for (int k = 0; k < 4; ++k) p[k] = std::fma(t, span[k], a[k]);
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerGradientNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.gradient";
  d.displayName = "Verlauf";
  d.category = "Generate";
  d.description =
      "Erzeugt einen linearen Verlauf zwischen zwei Farben, horizontal, vertikal oder radial von der Mitte aus. Läuft "
      "über normalisierte Koordinaten, damit der Vorschau genau dasselbe Muster zeigt wie die Vollauflösung.";
  d.version = {0, 1, 0};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      generatorSizeParam(kWidth),
      generatorSizeParam(kHeight),
      {.key = std::string(kType), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Horizontal", "Vertikal", "Radial"}},
      {.key = std::string(kColorA), .label = "Farbe A", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.0f, 0.0f, 0.0f, 1.0f}, .uiHint = "colorpicker"},
      {.key = std::string(kColorB), .label = "Farbe B", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{1.0f, 1.0f, 1.0f, 1.0f}, .uiHint = "colorpicker"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<GradientNode>(d));
}

}  // namespace velto::nodes::detail
