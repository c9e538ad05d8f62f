// velto.gen.pathmask: a grey mask of the input's size from SVG path data in
// normalized or full-resolution pixel coordinates, filled by the nonzero or
// even-odd rule, moved, scaled and rotated, always anti-aliased over at least
// one pixel. Unreadable path data gives a warning and the empty mask.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/mask_pixels.h"
#include "nodes/mask/outline_raster.h"
#include "nodes/mask/shape_transform.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Turns path text into pixel outlines and hands them to the shared rasterizer. The node parses and
// flattens the text, turns the points about their mean while they are still in the path's own
// units, and only then maps them to pixels. Failed parsing does not end the evaluation: it
// continues with no outlines, so an output image is still made. The registration function supplies
// the descriptor, whose parameter keys and kinds must match what evaluation reads.
constexpr const char* kDefaultPath =
    "M 0.5,0.05 C 0.77,0.05 0.95,0.23 0.95,0.45 C 0.95,0.68 0.73,0.86 0.5,0.98 C 0.27,0.86 0.05,0.68 0.05,0.45 C "
    "0.05,0.23 0.23,0.05 0.5,0.05 Z";

class PathMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // std::get throws when the stored alternative differs, so the type named here has to fit the
    // kind declared at registration; Enum values are read as long long.
    const std::string path = std::get<std::string>(ctx.param("path"));
    const long long coordinateMode = std::get<long long>(ctx.param("coordinateMode"));
    const long long fillRule = std::get<long long>(ctx.param("fillRule"));
    const ShapeMaskSettings shape = ShapeMaskSettings::read(ctx);
    const float renderScale = ctx.renderScale();
    const auto w = static_cast<float>(src->desc.width);
    const auto h = static_cast<float>(src->desc.height);

    PathOutlines outlines;
    // Curves are split into 32 pieces before scaling, so an enlarged shape has no more vertices
    // than a small one.
    if (parseSvgPathData(path, outlines, 32)) {
      // The mean is taken over the flattened points, so a curve weighs more than a straight line,
      // which adds fewer points.
      const PathPoint centre = outlineCentroid(outlines);
      const ShapeTurn turn = ShapeTurn::of(centre.x, centre.y, shape.scale, shape.rotation);
      // Mode 0 stretches x by the width and y by the height; otherwise both axes use the render
      // scale, so x = 400 lands on 200 at scale 0.5.
      const float unitX = coordinateMode == 0 ? w : renderScale;
      const float unitY = coordinateMode == 0 ? h : renderScale;
      for (auto& list : outlines) {
        for (PathPoint& p : list) {
          const PathPoint r = turn.apply(p);
          // The offset is a fraction of the image in both coordinate modes and is not affected by
          // the shape's scale: 0.1 on a width of 800 moves it by 80 pixels.
          p = {shape.offsetX * w + r.x * unitX, shape.offsetY * h + r.y * unitY};
        }
      }
    } else {
      // A failed parse leaves the outlines unspecified; without clearing, subpaths read before the
      // error could still be drawn.
      outlines.clear();
      ctx.addWarning(core::localizedMessage(
          "Pfadmaske: Pfaddaten konnten nicht gelesen werden (erwartet ein SVG-Pfad-d-Attribut, beginnend mit M/m) "
          "-- leere Maske ausgegeben.",
          "Path Mask: the path data could not be parsed (expected an SVG path d attribute starting with M/m) -- "
          "empty mask output."));
    }
    // The comparison also turns a NaN feather into 0. The lower limit of one applies after render
    // scaling: 2 at scale 0.25 gives 0.5, which is raised to 1.
    const float scaled = (shape.feather > 0.0f ? shape.feather : 0.0f) * renderScale;
    const float f = scaled > 1.0f ? scaled : 1.0f;
    const MaskFillRule rule = fillRule == 1 ? MaskFillRule::EvenOdd : MaskFillRule::NonZero;

    std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor(), src->desc, src);
    if (!out) return;
    rasterizeMaskOutlines(ctx, outlines, rule, f, shape.invert, *src, *out);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerPathMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.pathmask";
  d.displayName = "Pfadmaske";
  d.category = "Generate";
  d.description =
      "Erzeugt eine Graustufen-Maske aus SVG-Pfaddaten (d-Attribut, mit Kurven): Nonzero- oder Evenodd-Füllregel, "
      "normierte oder Pixel-Koordinaten, Versatz, Skalierung, Rotation und weiche, kantengeglättete Kante, im "
      "selben Maskenformat wie Formmaske/Polygonmaske.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}};
  // The node's own parameters come first and the shared shape settings are appended. The label
  // order must agree with the numbers evaluate tests: 0 for normalized coordinates, 1 for
  // even-odd.
  d.params = shapeMaskParams({
      {.key = "path", .label = "Pfad", .kind = runtime::ParamKind::String, .defaultValue = std::string(kDefaultPath)},
      {.key = "coordinateMode", .label = "Koordinaten", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Normiert (0..1)", "Pixel"}},
      {.key = "fillRule", .label = "Füllregel", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Nonzero", "Evenodd"}},
  });
  return registry.registerNode(d, runtime::makeNodeFactory<PathMaskNode>(d));
}

}  // namespace velto::nodes::detail
