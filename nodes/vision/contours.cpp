// velto.ai.contours: the contours of the image as SVG path text (normalised
// coordinates, for the path mask node), as an SVG file and as a line
// drawing; short contours dropped, the rest simplified until the path fits
// the character limit, and when even the coarsest tolerance does not fit,
// the longest contours that fit.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_data.h"
#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/contour_paths.h"
#include "nodes/vision/image_pair.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/contours.h"

namespace velto::nodes::detail {

namespace {

// std::to_chars ignores the process locale, so the SVG gets a decimal point even where the system
// writes a comma. The buffer holds the longest finite double, 309 digits before the point, with
// the few decimals asked for here.
std::string fixedText(double value, int decimals) {
  char buffer[400];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string("0");
}

// Each evaluation runs detection, filtering and fitting once and derives the path text, the SVG
// file, the drawing and the count from the one fitted result, so the outputs agree with each
// other.
class ContoursNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double contrast = paramDouble(ctx, "contrast", 1.0);
    const bool darkOnLight = paramBool(ctx, "darkOnLight", true);
    const long long maxSize = paramInt(ctx, "maxSize", 1024);
    const double simplify = paramDouble(ctx, "simplify", 0.002);
    const double minLength = paramDouble(ctx, "minLength", 0.02);
    // The lower bound also keeps a negative value from becoming a huge limit in the later
    // conversion to std::size_t.
    const long long maxChars = std::max(paramInt(ctx, "maxChars", 20000), 100LL);
    const double lineWidth = paramDouble(ctx, "lineWidth", 2.0);
    double scale = ctx.renderScale();
    // A render scale that is not a positive number would make the file's
    // size and the stroke meaningless; it counts as full size.
    if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
    const long long background = paramInt(ctx, "background", 0);

    const core::ImageBuffer* image = usableVisionInput(ctx, 0);
    // Without a usable image the evaluation ends here, before this method sets an output.
    if (image == nullptr) return;
    const int width = image->desc.width;
    const int height = image->desc.height;
    const double longer = std::max(width, height);
    // The longer side gets factor 1: an image of 1600 x 800 has ax = 1 and ay = 0.5. A minimum
    // length of 0.02 then means 32 pixels in either direction.
    const double ax = width / longer;
    const double ay = height / longer;

    // The size is clamped while still 64 bits wide, because narrowing a larger value first could
    // change it to an unrelated number.
    const vision::ContourDetectionResult r = vision::detectContours(
        *image, static_cast<float>(contrast), darkOnLight,
        static_cast<std::int32_t>(std::clamp(maxSize, 0LL, static_cast<long long>(INT32_MAX))));
    // Stays empty when detection fails, and the steps below then produce an empty path, an SVG
    // without a path element and a count of 0.
    std::vector<std::vector<float>> detected;
    if (r.ok) {
      detected.reserve(r.contours.size());
      for (const vision::ContourRecord& c : r.contours) detected.push_back(c.points);
    } else {
      ctx.addWarning(core::localizedMessage("Konturen: Vision nicht verfügbar (", "Contours: Vision unavailable (") +
                     r.error +
                     core::localizedMessage("). Ausgabe ist ein leerer Pfad.", "). The output is an empty path."));
    }

    // Short contours are removed before the simplification, judged by their detected length. They
    // are not measured against minLength again afterwards, although simplifying can shorten them.
    const FittedContours fitted =
        fitContourPath(keepLongContours(detected, minLength, ax, ay), simplify, static_cast<std::size_t>(maxChars), ax, ay);
    if (fitted.reduced) {
      ctx.addWarning(core::localizedMessage(
          "Konturen: der Pfad war länger als die eingestellte Höchstlänge und wurde stärker vereinfacht (Details "
          "gehen verloren).",
          "Contours: the path exceeded the configured maximum length and was simplified more strongly (detail is "
          "lost)."));
    }

    const double strokeWidth = std::fmax(lineWidth, 0.1);
    // Dividing by the render scale gives the file its full size: a 960 pixel render at scale 0.5
    // is written as 1920. The unit viewBox with preserveAspectRatio "none" stretches the
    // normalised path over that size.
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      fixedText(width / scale, 0) + "\" height=\"" + fixedText(height / scale, 0) +
                      "\" viewBox=\"0 0 1 1\" preserveAspectRatio=\"none\">\n";
    // Background 0 is white, 2 is black, and any other value writes no rectangle, which leaves the
    // file transparent.
    if (background == 0) svg += "<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\" fill=\"#ffffff\"/>\n";
    if (background == 2) svg += "<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\" fill=\"#000000\"/>\n";
    if (!fitted.path.empty()) {
      // Strokes turn white on black and are black otherwise. The non-scaling stroke keeps the
      // width in pixels; in the unit viewBox a width of 2 would otherwise be twice the whole
      // image.
      svg += "<path d=\"" + fitted.path + "\" fill=\"none\" stroke=\"" +
             std::string(background == 2 ? "#ffffff" : "#000000") + "\" stroke-width=\"" +
             fixedText(strokeWidth, 2) +
             "\" stroke-linejoin=\"round\" vector-effect=\"non-scaling-stroke\"/>\n";
    }
    svg += "</svg>\n";
    core::FileData file = core::FileData::fromBytes(std::vector<std::uint8_t>(svg.begin(), svg.end()), "contours.svg",
                                                    "image/svg+xml");

    // The drawing has the size of the rendered input, so here the stroke is scaled down while the
    // file keeps the full width: 2 px at scale 0.5 is rasterised as 1 px.
    const std::vector<float> coverage = strokeContours(fitted.contours, width, height, strokeWidth * scale);
    core::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.channels = 4;
    core::ImageBuffer drawing(desc, ctx.bufferPool());
    const int across = drawing.tilesAcross();
    // Work is split by tile index, counted over the full grid of columns and rows. The coverage is
    // finished before this call and shared by all ranges, so it must not be changed while they
    // run.
    ctx.parallelFor(static_cast<std::size_t>(across) * static_cast<std::size_t>(drawing.tilesDown()),
                    [&](std::size_t begin, std::size_t end) {
                      vision::writeLineDrawingTiles(drawing, coverage, width, across, background, begin, end);
                    });

    // Counts the contours left after filtering and fitting, which can be fewer than were detected.
    const auto count = static_cast<long long>(fitted.contours.size());
    setTypedOutput<std::string>(ctx, descriptor(), 0, fitted.path);
    setTypedOutput<core::FileData>(ctx, descriptor(), 1, std::move(file));
    setImageOutput(ctx, descriptor(), 2, std::move(drawing));
    setTypedOutput<long long>(ctx, descriptor(), 3, count);
    setTypedOutput<bool>(ctx, descriptor(), 4, count > 0);
  }
};

}  // namespace

bool registerContoursNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.contours", "Konturen",
      "Findet lokal mit OpenCV die Konturen im Bild. Liefert sie als SVG-Pfad (passend für "
      "„Pfadmaske“), als SVG-Datei und als gezeichnete Strichzeichnung.",
      1);
  d.inputs = {{"image", types.image.id, false}};
  // The order fixes the output numbers used in evaluate, from 0 for the path to 4 for found.
  d.outputs = {{"path", types.text.id, false},
               {"file", types.file.id, false},
               {"drawing", types.image.id, false},
               {"count", types.integer.id, false},
               {"found", types.boolean.id, false}};
  // The range 64 to 4096 is stated only here; evaluate merely keeps the value within 0 and
  // INT32_MAX. For maxChars, evaluate repeats the lower bound of 100 but not the upper one.
  runtime::ParamSpec maxSize = visionIntParam("maxSize", "Rechengröße (px)", 1024, 64, 4096);
  maxSize.min = 64.0;
  maxSize.max = 4096.0;
  runtime::ParamSpec maxChars = visionIntParam("maxChars", "Maximale Länge (Zeichen)", 20000, 100, 1000000);
  maxChars.min = 100.0;
  maxChars.max = 1000000.0;
  // The positions in the background list are the values evaluate compares with 0 and 2, so a new
  // entry belongs at the end.
  d.params = {
      visionFloatParam("contrast", "Kontrast", 1.0, 0.0, 3.0, "slider"),
      visionBoolParam("darkOnLight", "Dunkel auf Hell", true),
      maxSize,
      visionFloatParam("simplify", "Vereinfachung", 0.002, 0.0, 0.05, "slider"),
      visionFloatParam("minLength", "Mindestlänge", 0.02, 0.0, 1.0, "slider"),
      maxChars,
      visionFloatParam("lineWidth", "Linienstärke (px)", 2.0, 0.5, 50.0, "slider"),
      visionEnumParam("background", "Hintergrund", 0, {"Weiß", "Transparent", "Schwarz"}),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ContoursNode>(d));
}

}  // namespace velto::nodes::detail
