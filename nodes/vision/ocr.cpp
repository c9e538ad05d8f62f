// velto.ai.ocr: the text lines of the image in reading order, a soft mask of
// their boxes, their number and a found flag.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/quad_mask.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/text_barcode.h"

namespace velto::nodes::detail {

namespace {

// Asks the vision layer for text lines, drops those below the confidence limit, sorts the rest and
// builds the joined text and the box polygons from that one sorted list, so text, mask and count
// agree. A failed recognition only adds a warning: the list stays empty and the outputs are set as
// for a picture without text. The register function declares the ports that evaluate addresses by
// index and the parameters it reads by name, so both must change together.
class OcrNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long accuracy = paramInt(ctx, "accuracy", 1);
    const long long language = paramInt(ctx, "language", 0);
    const bool correction = paramBool(ctx, "languageCorrection", true);
    const float minConfidence = vision::clamp01(static_cast<float>(paramDouble(ctx, "minConfidence", 0.0)));
    const float minTextHeight = vision::clamp01(static_cast<float>(paramDouble(ctx, "minTextHeight", 0.0)));
    const long long lineJoin = paramInt(ctx, "lineJoin", 0);
    const QuadMaskSettings mask = quadMaskSettings(ctx);

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    // A language outside 1 to 3 falls back to 0, the automatic entry: 3 stays 3, while 7 or -1
    // becomes 0.
    vision::TextRecognitionResult r =
        vision::recognizeText(image, accuracy != 0, language >= 1 && language <= 3 ? static_cast<int>(language) : 0,
                              correction, minTextHeight);
    std::vector<vision::TextObservation> kept;
    if (r.ok) {
      for (vision::TextObservation& line : r.lines) {
        // The limit itself passes, so the default of 0.0 keeps a line of confidence 0. Kept lines
        // are moved out, so r.lines must not be read after this loop.
        if (line.confidence >= minConfidence) kept.push_back(std::move(line));
      }
    } else {
      ctx.addWarning(visionUnavailableWarning("Texterkennung", "Text Recognition", r.error,
                                              ") -- gebe leeren Text und eine schwarze Maske aus.",
                                              ") -- outputting empty text and a black mask."));
    }
    // Has to run before the loop below, which fixes the order of the text. A line with mean y 0.10
    // comes before one at 0.30.
    sortQuadsReadingOrder(kept);

    const char* separator = lineJoin == 0 ? "\n" : " ";
    std::string text;
    std::vector<PixelPolygon> polygons;
    polygons.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The separator goes only between lines: three lines get two, and a single line gets none.
      if (i > 0) text.append(separator);
      text.append(kept[i].text);
      // Corners are fractions of the picture, so x = 0.25 in a picture 800 pixels wide becomes
      // 200.
      polygons.push_back(quadPixelPolygon(kept[i], static_cast<float>(width), static_cast<float>(height)));
    }

    setTypedOutput<std::string>(ctx, descriptor(), 0, std::move(text));
    setImageOutput(ctx, descriptor(), 1, renderQuadMask(ctx, width, height, polygons, mask));
    setTypedOutput<long long>(ctx, descriptor(), 2, static_cast<long long>(kept.size()));
    setTypedOutput<bool>(ctx, descriptor(), 3, !kept.empty());
  }
};

}  // namespace

bool registerOcrNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.ocr", "Texterkennung",
      "Erkennt gedruckten Text lokal mit Tesseract (Deutsch und Englisch). Liefert den Text in "
      "Lesereihenfolge und eine Maske der Textboxen, etwa zum Schwärzen oder Entfernen von Text.",
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"text", types.text.id, false},
               {"mask", types.image.id, false},
               {"count", types.integer.id, false},
               {"found", types.boolean.id, false}};
  d.params = {
      visionEnumParam("accuracy", "Genauigkeit", 1, {"Schnell", "Genau"}),
      visionEnumParam("language", "Sprache", 0, {"Automatisch", "Deutsch", "Englisch", "Deutsch+Englisch"}),
      visionBoolParam("languageCorrection", "Sprachkorrektur", true),
      visionFloatParam("minConfidence", "Mindestkonfidenz", 0.0, 0.0, 1.0, "slider"),
      visionFloatParam("minTextHeight", "Mindesthöhe Text", 0.0, 0.0, 1.0, "slider"),
      visionEnumParam("lineJoin", "Trennzeichen zwischen Zeilen", 0, {"Zeilenumbruch", "Leerzeichen"}),
  };
  // Adds the parameters that quadMaskSettings reads back by name in evaluate.
  for (runtime::ParamSpec& p : quadMaskParams()) d.params.push_back(std::move(p));
  return registry.registerNode(d, runtime::makeNodeFactory<OcrNode>(d));
}

}  // namespace velto::nodes::detail
