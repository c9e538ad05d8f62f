// velto.gen.polygonmask: a grey mask of the input's size from a list of
// normalized points, as a polygon or a closed Catmull-Rom spline through
// them, or from SVG path data in the same units; moved, scaled, rotated,
// feathered outwards and optionally inverted. Unreadable text gives a warning
// and the empty mask.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/mask_pixels.h"
#include "nodes/mask/outline_raster.h"
#include "nodes/mask/shape_transform.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Chooses between two notations in one text parameter and brings both to the same form, outlines
// in pixels, for one rasterizer call. The first non-blank character decides which reader runs.
// Each branch turns its points about their mean in normalized units before scaling to pixels, and
// the point list may then be rounded into a spline. Problems with the text add a warning and leave
// the outlines empty, while the output is still produced.
bool startsWithMoveTo(const std::string& text) {
  for (const char c : text) {
    // The blanks are listed explicitly, so the result does not depend on the locale as
    // std::isspace would.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
    return c == 'M' || c == 'm';
  }
  // Empty or blank text goes to the point list branch, where either a failed read or the count
  // below three ends in a warning.
  return false;
}

class PolygonMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const std::string points = std::get<std::string>(ctx.param("points"));
    const long long mode = std::get<long long>(ctx.param("mode"));
    const ShapeMaskSettings shape = ShapeMaskSettings::read(ctx);
    const auto w = static_cast<float>(src->desc.width);
    const auto h = static_cast<float>(src->desc.height);

    PathOutlines outlines;
    // The fill rule follows the notation, not a parameter. A five-pointed star drawn in one stroke
    // keeps a hole in the middle as a point list, but is filled as a path.
    MaskFillRule rule = MaskFillRule::EvenOdd;
    if (startsWithMoveTo(points)) {
      rule = MaskFillRule::NonZero;
      // The mode parameter has no effect on this branch; only point lists can become splines.
      if (parseSvgPathData(points, outlines, 32)) {
        const PathPoint centre = outlineCentroid(outlines);
        const ShapeTurn turn = ShapeTurn::of(centre.x, centre.y, shape.scale, shape.rotation);
        for (auto& list : outlines) {
          for (PathPoint& p : list) p = toPixels(turn.apply(p), shape.offsetX, shape.offsetY, w, h);
        }
      } else {
        outlines.clear();
        ctx.addWarning(core::localizedMessage("Polygon-Maske: SVG-Pfad konnte nicht gelesen werden -- leere Maske "
                                              "ausgegeben.",
                                              "Polygon Mask: the SVG path could not be parsed -- empty mask output."));
      }
    } else {
      // The reader appends as it goes, so points read before an error stay in this local list and
      // never reach the outlines.
      std::vector<PathPoint> list;
      if (!parsePointList(points, list)) {
        ctx.addWarning(core::localizedMessage(
            "Polygon-Maske: Punktliste konnte nicht gelesen werden (erwartet \"x,y; x,y; ...\") -- leere Maske "
            "ausgegeben.",
            "Polygon Mask: the point list could not be parsed (expected \"x,y; x,y; ...\") -- empty mask output."));
      } else if (list.size() < 3) {
        ctx.addWarning(core::localizedMessage("Polygon-Maske: weniger als 3 gültige Punkte -- leere Maske ausgegeben.",
                                              "Polygon Mask: fewer than 3 valid points -- empty mask output."));
      } else {
        // The centre is the mean of the given points, before any spline points are added, so
        // switching between polygon and spline keeps the pivot. The default triangle gives (0.5,
        // 0.617). At least three points are present here, so the division is by a nonzero count.
        float sx = 0.0f;
        float sy = 0.0f;
        for (const PathPoint& p : list) {
          sx += p.x;
          sy += p.y;
        }
        const auto count = static_cast<float>(list.size());
        const ShapeTurn turn = ShapeTurn::of(sx / count, sy / count, shape.scale, shape.rotation);
        for (PathPoint& p : list) p = toPixels(turn.apply(p), shape.offsetX, shape.offsetY, w, h);
        // Smoothing follows the move to pixels; the spline is a weighted sum of its points with
        // weights adding up to 1, so the order changes the shape only by rounding. Three points
        // become 48.
        if (mode == 1) list = closedCatmullRom(list);
        outlines.push_back(std::move(list));
      }
    }

    std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor(), src->desc, src);
    if (!out) return;
    // Unlike the path mask there is no lower limit of one pixel: a feather of 0 stays 0, and
    // negative or NaN values become 0.
    const float f = (shape.feather > 0.0f ? shape.feather : 0.0f) * ctx.renderScale();
    rasterizeMaskOutlines(ctx, outlines, rule, f, shape.invert, *src, *out);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }

 private:
  // The offset is added while the point is still normalized: x = 0.85 with offset 0.1 and width
  // 800 gives 760. Nothing is clamped, so a moved or enlarged shape may reach beyond the image.
  static PathPoint toPixels(PathPoint p, float offsetX, float offsetY, float w, float h) {
    return {(p.x + offsetX) * w, (p.y + offsetY) * h};
  }
};

}  // namespace

bool registerPolygonMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.polygonmask";
  d.displayName = "Polygonmaske";
  d.category = "Generate";
  d.description =
      "Erzeugt eine Graustufen-Maske aus einer frei editierbaren Punktliste, gerade Kanten (Polygon) oder ein "
      "glatter, durch die Punkte laufender Catmull-Rom-Spline, mit Versatz, Skalierung, Rotation und weicher Kante, "
      "im selben Maskenformat wie Formmaske.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}};
  // The default text starts with a digit and so takes the point list branch. Spline has to stay
  // the second label, because evaluate tests for 1.
  d.params = shapeMaskParams({
      {.key = "points", .label = "Punkte", .kind = runtime::ParamKind::String,
       .defaultValue = std::string("0.5,0.15; 0.85,0.85; 0.15,0.85")},
      {.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Polygon", "Spline"}},
  });
  return registry.registerNode(d, runtime::makeNodeFactory<PolygonMaskNode>(d));
}

}  // namespace velto::nodes::detail
