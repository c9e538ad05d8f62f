// velto.transform.crop: an axis-aligned rectangle cut out of the image, given
// in full-resolution pixels; a rectangle outside the image gives a 1 × 1
// placeholder and a warning instead of failing the run.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// round(v × scale), halves away from zero.
std::int64_t scaled(long long v, double scale) { return roundHalfAway(static_cast<double>(v) * scale); }

// Turns the full-resolution rectangle into render pixels, clips it to the image and copies it out
// sample by sample, with no resampling. Evaluation settles the pass-through case first, then the
// empty rectangle, and allocates the output only once the clipped size is known to be at least 1 ×
// 1.
class CropNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long x = std::get<long long>(ctx.param("x"));
    const long long y = std::get<long long>(ctx.param("y"));
    const long long width = std::get<long long>(ctx.param("width"));
    const long long height = std::get<long long>(ctx.param("height"));
    const double s = static_cast<double>(ctx.renderScale());
    const std::int64_t x0 = std::max<std::int64_t>(scaled(x, s), 0);
    const std::int64_t y0 = std::max<std::int64_t>(scaled(y, s), 0);
    // The test uses the scaled origin, so a small offset can vanish in a reduced render: x = 1 at
    // scale 0.25 rounds to 0, and with y, width and height at 0 the input is passed on whole.
    if (x0 == 0 && y0 == 0 && width == 0 && height == 0) {
      passInputThrough(ctx);
      return;
    }
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const std::int64_t W = src->desc.width;
    const std::int64_t H = src->desc.height;
    // A width of 0 means everything from x0 to the right edge. Any other width keeps at least one
    // pixel, so a narrow crop does not round away at a small render scale.
    const std::int64_t cw = width == 0 ? std::max<std::int64_t>(W - x0, 0) : std::max<std::int64_t>(scaled(width, s), 1);
    const std::int64_t ch = height == 0 ? std::max<std::int64_t>(H - y0, 0) : std::max<std::int64_t>(scaled(height, s), 1);
    // Clips to what is left of the image. With W = 1000, scale 0.5, x = 1800 and width = 400, x0
    // is 900 and cw is 200, but only 100 columns remain, so w = 100.
    const std::int64_t w = std::min(cw, std::max<std::int64_t>(W - x0, 0));
    const std::int64_t h = std::min(ch, std::max<std::int64_t>(H - y0, 0));
    // Must come before the output and the index tables, which need a positive size and source
    // indices inside the image.
    if (x0 >= W || y0 >= H || w <= 0 || h <= 0) {
      placeholder(ctx, *src);
      return;
    }
    // copyByIndexTables writes every sample inside the image: no zero fill first.
    std::optional<core::ImageBuffer> out =
        makeTransformOutput(ctx, descriptor(), *src, w, h, 0, core::TileFill::ForOverwrite);
    if (!out) return;
    std::vector<int> columns(static_cast<std::size_t>(w));
    std::vector<int> rows(static_cast<std::size_t>(h));
    // Output column i reads source column x0 + i. The last index is x0 + w − 1, which the clipping
    // above keeps below W; the rows work the same way.
    std::iota(columns.begin(), columns.end(), static_cast<int>(x0));
    std::iota(rows.begin(), rows.end(), static_cast<int>(y0));
    copyByIndexTables(ctx, *src, *out, columns, rows);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

 private:
  void placeholder(runtime::EvalContext& ctx, const core::ImageBuffer& src) {
    const std::string size = std::to_string(src.desc.width) + "x" + std::to_string(src.desc.height);
    ctx.addWarning(core::localizedMessage("Ausschnitt liegt außerhalb des Bildes (" + size +
                                              ") — 1x1-Platzhalter statt Ergebnis.",
                                          "Crop is outside the image (" + size +
                                              ") — 1x1 placeholder instead of a result."));
    std::optional<core::ImageBuffer> out = makeTransformOutput(ctx, descriptor(), src, 1, 1, 0);
    if (!out) return;
    // Only alpha is written here, which makes the placeholder opaque; the colour samples are left
    // as allocated, so the call above does not ask for ForOverwrite.
    if (src.desc.channels >= 4) out->setPixel(0, 0, 3, 1.0f);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerCropNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.crop", "Zuschneiden",
      "Schneidet einen rechteckigen Ausschnitt aus dem Bild aus. Nutzt man, um einen Bildbereich zu isolieren oder "
      "ungewollte Ränder zu entfernen.");
  d.params = {intParamSpec("x", "X", 0, 0, 16384), intParamSpec("y", "Y", 0, 0, 16384),
              intParamSpec("width", "Breite", 0, 0, 16384), intParamSpec("height", "Höhe", 0, 0, 16384)};
  return registry.registerNode(d, runtime::makeNodeFactory<CropNode>(d));
}

}  // namespace velto::nodes::detail
