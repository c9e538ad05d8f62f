// velto.transform.autoalign: finds the dominant rectangular content of an
// image (a film frame on a light box, a scanned print), turns it upright and
// cuts it out; in the fourth mode the four edges are fitted as free lines so
// a slight keystone goes as well. Besides the image it reports the angle, the
// rectangle, the border colour, the quad corners and two visual checks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/color.h"
#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/transform/autoalign/analysis.h"
#include "nodes/transform/autoalign/border_colour.h"
#include "nodes/transform/autoalign/frame_geometry.h"
#include "nodes/transform/autoalign/output_image.h"
#include "nodes/transform/autoalign/overlay.h"
#include "nodes/transform/geometry.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Output port numbers. They must follow the order of `d.outputs` in registerAutoAlignNode, because
// evaluate addresses the ports by these numbers alone.
enum Output : int {
  kImage = 0,
  kAngle = 1,
  kX = 2,
  kY = 3,
  kWidth = 4,
  kHeight = 5,
  kFound = 6,
  kBorderColor = 7,
  kOverlay = 8,
  kSidesFound = 9,
  kDiagnose = 10,
  kBaseMeasured = 11,
  kCorners = 12,
};

// Width : height of the "aspect" options; off (ratio 1) for 0 and unknown indices.
AspectSpec aspectSpec(long long aspect, double custom, double tolerance, long long orientation) {
  AspectSpec spec;
  spec.enabled = aspect >= 1 && aspect <= 7;
  // Indexed by the option number of the "aspect" parameter, so the order must follow its labels:
  // option 4 gives 7:6. Entry 0 only fills the place of the "off" option.
  constexpr double kRatios[] = {1.0, 1.5, 4.0 / 3.0, 1.0, 7.0 / 6.0, 1.25, 16.0 / 9.0};
  if (aspect >= 1 && aspect <= 6) spec.ratio = kRatios[aspect];
  // A custom ratio that is zero, negative or NaN becomes 1.
  if (aspect == 7) spec.ratio = custom > 0.0 ? custom : 1.0;
  spec.tolerance = tolerance;
  spec.anyOrientation = orientation == 0;
  return spec;
}

// Runs the whole chain in one evaluate call: the input becomes a small analysis plane, the plane
// gives edge points, and the points give the angle. Angle and plane define the working frame in
// which findFrame looks for the rectangle. The measured values are output first, then the overlay
// and diagnosis images, and the aligned image last. The node keeps no state of its own between
// calls.
class AutoAlignNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // The three readers use std::get, which throws when the parameter holds another kind. Each key
    // must therefore be read with the reader that fits its registration; Int and Enum parameters
    // both arrive as long long.
    const auto number = [&](const char* key) { return std::get<double>(ctx.param(key)); };
    const auto index = [&](const char* key) { return std::get<long long>(ctx.param(key)); };
    const auto flag = [&](const char* key) { return std::get<bool>(ctx.param(key)); };
    FrameSearchSettings s;
    s.mode = index("mode");
    const bool autoAngle = flag("autoAngle");
    const double manualAngle = number("angle");
    // Beyond the declared bounds these would only add candidates or band
    // lines without end; the engine clamps connected values the same way.
    const double angleRange = std::min(number("angleRange"), 45.0);
    s.polarity = index("polarity");
    s.minLength = number("minLength");
    const double margin = number("margin");
    const long long interpolation = index("interpolation");
    const double edgePercentile = number("edgePercentile");
    const long long aspect = index("aspect");
    const double aspectValue = number("aspectValue");
    const double aspectTolerance = number("aspectTolerance");
    const long long aspectOrientation = index("aspectOrientation");
    s.completeSides = flag("completeSides");
    const bool diagnose = flag("diagnose");
    s.minGap = number("minGap");
    s.bandTolerance = number("bandTolerance");
    s.surroundThreshold = number("surroundThreshold");
    s.surroundGap = number("surroundGap");
    s.surroundBand = std::min(number("surroundBand"), 0.05);
    s.perpendicularity = number("perpendicularity");
    // Clamped before the cast, since a negative number would turn into a huge std::size_t.
    s.maxCandidates = static_cast<std::size_t>(std::clamp<long long>(index("maxCandidates"), 1, 32));
    s.refineEdges = flag("refineEdges");
    s.perspectiveMax = number("perspectiveMax");
    const double minSize = number("minSize");
    // The upper bound is raised to the lower one if the two cross: a minimum of 0.5 with a maximum
    // of 0.3 searches 0.5 to 0.5.
    s.sizeRange = {minSize, std::max(minSize, number("maxSize"))};
    s.aspect = aspectSpec(aspect, aspectValue, aspectTolerance, aspectOrientation);

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int W = src->desc.width;
    const int H = src->desc.height;
    const float r = ctx.renderScale();
    // `q` takes working pixels back to unscaled ones, and the margin goes the other way. At a
    // render scale of 0.5, `q` is 2 and a margin of 10 becomes 5 working pixels. A scale of zero
    // or less leaves `q` at 1 instead of dividing by it.
    const double q = r > 0.0f ? 1.0 / r : 1.0;
    const double mpx = margin * r;
    const bool hasPixels = isUsableImage(*src);
    // Without usable pixels the analysis still runs on an empty image: the plane stays empty, no
    // edge points come out and no angle is estimated. The value outputs below are therefore set in
    // that case too.
    const DenseImage dense = hasPixels ? DenseImage(ctx, *src) : DenseImage();

    const AnalysisPlane plane = buildAnalysisPlane(ctx, dense);
    const std::vector<FrameEdgePoint> points = collectEdgePoints(plane, edgePercentile);
    double angle = 0.0;
    bool angleFound = false;
    if (autoAngle) {
      if (const std::optional<double> e = estimateSkewAngle(points, plane.width, plane.height, angleRange)) {
        // The estimate is the skew found in the image, the node's angle the turn that undoes it: a
        // skew of 1.5° gives −1.5°.
        angle = -*e;
        angleFound = true;
      }
    } else {
      angle = manualAngle;
      // A manual angle counts as found even when it is 0. In mode 1 this is what lets the image be
      // aligned when no rectangle was found.
      angleFound = true;
    }
    // Mode 2 crops without turning. The angle is cleared before `theta` is formed, so the search,
    // the crop and the reported angle all use 0.
    if (s.mode == 2) angle = 0.0;
    const double theta = angle * kPi / 180.0;

    const WorkingFrame frame = makeWorkingFrame(plane, W, H, theta);
    const FrameFindings found = findFrame(s, plane, points, frame, dense);
    // Three measured sides mean that the fourth was calculated, so the result is usable but
    // carries a warning.
    if (found.found && found.result.sidesFound == 3) {
      ctx.addWarning(core::localizedMessage("Eine Kante wurde aus dem Seitenverhältnis gerechnet, nicht gemessen.",
                                            "An edge was derived from the aspect ratio, not measured."));
    }

    // The value outputs are set before any image is created, because a failed image creation below
    // ends evaluate early. An invalid quad gives an empty text.
    setTypedOutput(ctx, descriptor(), kCorners, found.quadValid ? quadCornersText(found.quad, q) : std::string());
    setTypedOutput(ctx, descriptor(), kAngle, angle);
    // The margin moves all four edges outwards, or inwards when negative. With a render scale of
    // 0.5, a margin of 10 and edges at 100 and 400, `left` is 95, x is reported as 190 and the
    // width as (405 − 95) · 2 = 620.
    const double left = found.minX - mpx;
    const double top = found.minY - mpx;
    setTypedOutput(ctx, descriptor(), kX, static_cast<double>(roundHalfAway(left * q)));
    setTypedOutput(ctx, descriptor(), kY, static_cast<double>(roundHalfAway(top * q)));
    // Rounded from the unrounded edges, so x plus width can differ by one from the rounded right
    // edge.
    setTypedOutput(ctx, descriptor(), kWidth, static_cast<double>(roundHalfAway((found.maxX + mpx - left) * q)));
    setTypedOutput(ctx, descriptor(), kHeight, static_cast<double>(roundHalfAway((found.maxY + mpx - top) * q)));
    setTypedOutput(ctx, descriptor(), kFound, found.found);
    setTypedOutput(ctx, descriptor(), kSidesFound, found.found ? static_cast<double>(found.result.sidesFound) : 0.0);
    // Takes the rectangle without the margin, so the colour is sampled right beside the found
    // edges whatever margin is set.
    const BorderColour border =
        measureBorderColor(found.found, {found.minX, found.minY, found.maxX, found.maxY}, frame, dense);
    setTypedOutput(ctx, descriptor(), kBorderColor, border.colour);
    setTypedOutput(ctx, descriptor(), kBaseMeasured, border.measured);

    if (!hasPixels) {
      // Nothing to draw on or to resample: every image output is the input.
      for (int out : {kOverlay, kDiagnose, kImage}) ctx.setOutput(out, core::Value(ctx.input(0)));
      // Mode 1 only aligns and does not depend on a rectangle, so it gives no warning here.
      if (s.mode != 1) warnNothingFound(ctx);
      return;
    }
    // The overlay is drawn even when no frame was found, since the checks for that come later.
    std::optional<core::ImageBuffer> overlay = makeTransformOutput(ctx, descriptor(), *src, W, H, denseSamples(*src));
    if (!overlay) return;
    composeOverlay(ctx, *overlay, dense, outlineMask(found, frame));
    setImageOutput(ctx, descriptor(), kOverlay, std::move(*overlay));
    if (diagnose) {
      std::optional<core::ImageBuffer> image =
          makeTransformOutput(ctx, descriptor(), *src, W, H, sampleSum(denseSamples(*src), denseSamples(*src)));
      if (!image) return;
      composeDiagnose(ctx, *image, dense, diagnoseCanvas(found, frame));
      setImageOutput(ctx, descriptor(), kDiagnose, std::move(*image));
    } else {
      // The port still gets an image when the diagnosis is switched off, at no drawing cost.
      ctx.setOutput(kDiagnose, core::Value(ctx.input(0)));
    }

    // Modes other than 1 cut along the rectangle, so without one the input passes through and the
    // warning says why.
    if (!found.found && s.mode != 1) {
      warnNothingFound(ctx);
      ctx.setOutput(kImage, core::Value(ctx.input(0)));
      return;
    }
    // Only mode 1 gets here without a rectangle. If the automatic search gave no angle either,
    // there is nothing to correct, and the input passes through without a warning.
    if (!found.found && !angleFound) {
      ctx.setOutput(kImage, core::Value(ctx.input(0)));
      return;
    }
    // Reached with a found rectangle, or in mode 1 with just an angle. The margin is passed in
    // working pixels, like the frame's coordinates.
    std::optional<core::ImageBuffer> out =
        alignedImage(ctx, descriptor(), *src, dense, s.mode, found, frame, s.aspect, mpx, interpolation);
    if (!out) return;
    setImageOutput(ctx, descriptor(), kImage, std::move(*out));
  }

 private:
  // Shared by the exit for an input without pixels and the one for a failed search, so both report
  // the same text.
  static void warnNothingFound(runtime::EvalContext& ctx) {
    ctx.addWarning(core::localizedMessage(
        "Kein Bildfeld gefunden — das Bild geht unverändert durch. Mindestgröße/Maximalgröße oder Seitenverhältnis "
        "schließen möglicherweise alles aus.",
        "No image field found — the image passes through unchanged. Minimum/maximum size or aspect ratio may "
        "exclude everything."));
  }
};

// A float parameter with the "slider" hint, plus the unit that floatParamSpec is not given.
runtime::ParamSpec slider(const char* key, const char* label, double def, double min, double max,
                          const char* unit = "") {
  runtime::ParamSpec p = floatParamSpec(key, label, def, min, max, "slider");
  p.unit = unit;
  return p;
}

runtime::ParamSpec toggle(const char* key, const char* label, bool def) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = def};
}

}  // namespace

// Declares what evaluate relies on: its parameter keys, their kinds and the order of the enum
// options. Moving an option changes the meaning of the index that evaluate compares, such as mode
// 1 for aligning only or mode 2 for cropping without a turn.
bool registerAutoAlignNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.autoalign", "Ausrichten & Freistellen",
      "Findet den dominanten rechteckigen Inhalt eines Bildes, etwa ein Filmbild oder einen Scan, stellt ihn gerade "
      "und schneidet ihn zu. Liefert auch Winkel und Rechteck.");
  const core::TypeId scalar = types.scalar.id;
  const core::TypeId boolean = types.boolean.id;
  // The position in this list is the port number, so a new output needs a matching entry in the
  // Output enum.
  d.outputs = {{"image", types.image.id, false},  {"angle", scalar, false},        {"x", scalar, false},
               {"y", scalar, false},              {"width", scalar, false},        {"height", scalar, false},
               {"found", boolean, false},         {"borderColor", types.color.id, false},
               {"overlay", types.image.id, false}, {"sidesFound", scalar, false},  {"diagnose", types.image.id, false},
               {"baseMeasured", boolean, false},  {"corners", types.text.id, false}};
  // Carries the "range" hint instead of the slider one and stands directly before "maxSize" in the
  // list; evaluate joins the two into one size range.
  runtime::ParamSpec minSize = floatParamSpec("minSize", "Mindestgröße (Anteil)", 0.15, 0.02, 1.0, "range");
  d.params = {
      enumParamSpec("mode", "Modus",
                    {"Ausrichten und Freistellen", "Nur ausrichten (alles einpassen)", "Nur freistellen (ohne Drehung)",
                     "Ausrichten, entzerren und freistellen"}),
      toggle("autoAngle", "Winkel automatisch", true),
      floatParamSpec("angle", "Winkel manuell", 0.0, -45.0, 45.0, "angle"),
      slider("angleRange", "Suchbereich ±", 5.0, 0.5, 45.0, "°"),
      enumParamSpec("polarity", "Inhalt ist", {"Automatisch", "Dunkler als der Rand", "Heller als der Rand"}),
      slider("minLength", "Mindestlänge der Kante (Anteil)", 0.6, 0.1, 1.0),
      slider("margin", "Rand (px)", 0.0, -2000.0, 2000.0),
      interpolationParam(1),
      slider("edgePercentile", "Kantenschwellenwert (Perzentil)", 0.9, 0.5, 0.99),
      enumParamSpec("aspect", "Seitenverhältnis",
                    {"Aus", "3:2 (Kleinbild)", "4:3", "1:1 (6×6)", "7:6 (6×7)", "5:4 (4×5 Zoll)", "16:9",
                     "Benutzerdefiniert…"}),
      slider("aspectValue", "Verhältnis (benutzerdefiniert)", 1.5, 0.2, 5.0),
      slider("aspectTolerance", "Toleranz", 0.12, 0.0, 0.5),
      enumParamSpec("aspectOrientation", "Ausrichtung", {"Beliebig (auch hochkant)", "Genau wie angegeben"}),
      minSize,
      slider("maxSize", "Maximalgröße (Anteil)", 0.98, 0.1, 1.0),
      toggle("completeSides", "Fehlende Kante ergänzen", true),
      toggle("diagnose", "Diagnosebild erzeugen", false),
      slider("minGap", "Mindestlücke (Anteil)", 0.004, 0.0, 0.05),
      slider("bandTolerance", "Bandtoleranz (Anteil)", 0.08, 0.0, 0.3),
      slider("surroundThreshold", "Umfeldschwellenwert (Anteil)", 0.6, 0.1, 0.9),
      slider("surroundGap", "Umfeldabstand (Anteil)", 0.005, 0.0, 0.05),
      slider("surroundBand", "Umfeldbreite (Anteil)", 0.005, 0.002, 0.05),
      slider("perpendicularity", "Rechtwinkligkeit", 2.0, 1.0, 8.0),
      intParamSpec("maxCandidates", "Kandidaten je Seite (max.)", 16, 4, 32),
      toggle("refineEdges", "Kanten nachmessen", true),
      slider("perspectiveMax", "Perspektive max.", 8.0, 1.0, 30.0, "°"),
  };
  // The descriptor must be complete by now, since the node factory is built from it as well.
  return registry.registerNode(d, runtime::makeNodeFactory<AutoAlignNode>(d));
}

}  // namespace velto::nodes::detail
