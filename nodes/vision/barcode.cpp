// velto.ai.barcode: the payloads and symbology names of the largest, the
// first or all codes in reading order, a soft mask of their boxes, the number
// of codes found and a found flag.
#include <algorithm>
#include <cstddef>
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

// Area of the axis-aligned rectangle around the four normalised corners.
float boxArea(const vision::BarcodeObservation& code) {
  // Taking the extremes of all four corners makes the result independent of how the code is
  // turned. Corners spanning 0.2 to 0.6 in x and 0.1 to 0.4 in y give 0.4 · 0.3 = 0.12.
  const float xs[4] = {code.bottomLeft.x, code.bottomRight.x, code.topLeft.x, code.topRight.x};
  const float ys[4] = {code.bottomLeft.y, code.bottomRight.y, code.topLeft.y, code.topRight.y};
  const float w = *std::max_element(xs, xs + 4) - *std::min_element(xs, xs + 4);
  const float h = *std::max_element(ys, ys + 4) - *std::min_element(ys, ys + 4);
  return std::max(w, 0.0f) * std::max(h, 0.0f);
}

// Detects codes, sorts them, picks some by index and builds the texts and the mask from that pick.
// The count and the found flag describe all detected codes, not just the picked ones.
class BarcodeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long selection = paramInt(ctx, "selection", 0);
    const std::string separator = paramString(ctx, "separator");
    const QuadMaskSettings mask = quadMaskSettings(ctx);

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    vision::BarcodeDetectionResult r = vision::detectBarcodes(image);
    // Stays empty if detection fails, so the steps below yield empty texts, a count of 0 and found
    // = false without a separate branch.
    std::vector<vision::BarcodeObservation> codes;
    if (r.ok) {
      codes = std::move(r.barcodes);
    } else {
      ctx.addWarning(visionUnavailableWarning("Barcode / QR", "Barcode / QR", r.error,
                                              ") -- gebe leeren Text und eine schwarze Maske aus.",
                                              ") -- outputting empty text and a black mask."));
    }
    // Has to come before the selection: it makes index 0 the first code in reading order and fixes
    // the order in which all codes are joined.
    sortQuadsReadingOrder(codes);

    // Holds positions in codes, so that list must not be reordered or shortened from here on. It
    // stays empty if there are no codes.
    std::vector<std::size_t> selected;
    if (!codes.empty()) {
      if (selection == 0) {
        // The list is not empty here, so the fallback index 0 is valid.
        selected.push_back(largestByArea(codes, boxArea).value_or(0));
      } else if (selection == 1) {
        selected.push_back(0);
      } else if (selection == 2) {
        for (std::size_t i = 0; i < codes.size(); ++i) selected.push_back(i);
      }
    }

    std::string text;
    std::string symbology;
    std::vector<PixelPolygon> polygons;
    for (std::size_t k = 0; k < selected.size(); ++k) {
      const vision::BarcodeObservation& code = codes[selected[k]];
      // The separator goes before each entry except the first: payloads A and B with the separator
      // "-" give "A-B". Both texts are joined alike, so the second symbology belongs to the second
      // payload, provided no payload contains the separator itself.
      if (k > 0) {
        text.append(separator);
        symbology.append(separator);
      }
      text.append(code.payload);
      symbology.append(vision::barcodeSymbologyName(code.symbology));
      // Corners are normalised, so the picture size is needed to turn them into pixels.
      polygons.push_back(quadPixelPolygon(code, static_cast<float>(width), static_cast<float>(height)));
    }

    setTypedOutput<std::string>(ctx, descriptor(), 0, std::move(text));
    setTypedOutput<std::string>(ctx, descriptor(), 1, std::move(symbology));
    setImageOutput(ctx, descriptor(), 2, renderQuadMask(ctx, width, height, polygons, mask));
    // With three codes found and only the largest selected, this is still 3, while the text and
    // the mask cover one.
    setTypedOutput<long long>(ctx, descriptor(), 3, static_cast<long long>(codes.size()));
    setTypedOutput<bool>(ctx, descriptor(), 4, !codes.empty());
  }
};

}  // namespace

bool registerBarcodeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.barcode", "Barcode / QR",
      "Erkennt Barcodes und QR-Codes lokal mit ZXing. Liefert den dekodierten Inhalt, die "
      "Symbologie und eine Maske der Code-Boxen, wahlweise für den größten, den ersten oder alle Codes.",
      1);
  d.inputs = {{"image", types.image.id, false}};
  // evaluate writes these by index 0 to 4, so the order here is binding.
  d.outputs = {{"text", types.text.id, false},
               {"symbology", types.text.id, false},
               {"mask", types.image.id, false},
               {"count", types.integer.id, false},
               {"found", types.boolean.id, false}};
  d.params = {
      visionEnumParam("selection", "Auswahl", 0, {"Größter", "Erster", "Alle"}),
      visionStringParam("separator", "Trennzeichen", "\n"),
  };
  // Appended after the assignment above, which would otherwise discard the mask settings.
  for (runtime::ParamSpec& p : quadMaskParams()) d.params.push_back(std::move(p));
  return registry.registerNode(d, runtime::makeNodeFactory<BarcodeNode>(d));
}

}  // namespace velto::nodes::detail
