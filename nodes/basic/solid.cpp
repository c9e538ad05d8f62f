// velto.gen.solid: an image filled with one colour, sized by parameters at the
// render scale or exactly like the image on its optional input "size".
#include <array>
#include <cmath>
#include <cstddef>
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
constexpr std::string_view kColor = "color";

// Position of "size" in the descriptor's input list, so reordering the inputs at registration
// means changing this too.
constexpr int kSizeInput = 0;

// Keeps no fields of its own: evaluate works from the context and descriptor alone.
class SolidNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // std::get throws std::bad_variant_access when the value is held as another alternative. Both
    // sides are read before the input is looked at, so they must hold integers even when "size"
    // decides the result.
    const long long width = std::get<long long>(ctx.param(kWidth));
    const long long height = std::get<long long>(ctx.param(kHeight));
    const core::Color color = std::get<core::Color>(ctx.param(kColor));

    core::ImageDesc desc;
    desc.channels = 4;
    // Only width and height are taken over, unscaled; a one-channel image here still gives a
    // four-channel output.
    if (const core::ImageBuffer* size = imageInput(ctx, kSizeInput)) {
      desc.width = size->desc.width;
      desc.height = size->desc.height;
    } else {
      const float scale = ctx.renderScale();
      desc.width = scaledSide(width, scale);
      desc.height = scaledSide(height, scale);
    }
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
    // Without an output image evaluation ends here, before any tile is filled or output 0 set.
    if (!out) return;

    const std::array<float, 4> rgba = {color.r, color.g, color.b, color.a};
    // The colour is captured by value, so the tile function holds its own copy.
    forEachOutputTile(ctx, *out, [rgba](const TileSpan& tile) {
      const auto columns = static_cast<std::size_t>(tile.columns);
      for (int y = 0; y < tile.rows; ++y) {
        // Rows are located through tileOffset, not by adding up `columns`, because an edge tile
        // can cover fewer columns than its storage has.
        float* __restrict row = tile.out + tileOffset(0, y, 4);
        for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 4
          // Pixel x starts at sample x * 4, so x = 3 fills samples 12 to 15. The 4 here and in
          // tileOffset must match desc.channels.
          for (std::size_t c = 0; c < 4; ++c) row[x * 4 + c] = rgba[c];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerSolidNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.solid";
  d.displayName = "Farbfläche";
  d.category = "Generate";
  d.description =
      "Erzeugt ein Bild in einer einzigen, frei wählbaren Farbe, auf Wunsch in der Größe des Bildes am Eingang "
      "„size“. Der einfachste Weg, eine Testfläche oder einen einfarbigen Hintergrund im Graphen zu erzeugen.";
  d.version = {0, 2, 0};
  d.inputs = {{"size", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  // The kinds declared here must agree with the alternatives evaluate asks for: long long for both
  // sides, core::Color for the colour.
  d.params = {
      generatorSizeParam(kWidth),
      generatorSizeParam(kHeight),
      {.key = std::string(kColor), .label = "Farbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.5f, 0.5f, 0.5f, 1.0f}, .uiHint = "colorpicker"},
  };
  // The input "size" arrived with version 0.2.0.
  d.portInsertions = {{.major = 0, .minor = 2, .patch = 0, .side = 0, .index = 0}};
  return registry.registerNode(d, runtime::makeNodeFactory<SolidNode>(d));
}

}  // namespace velto::nodes::detail
