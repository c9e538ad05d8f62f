#include "vision/text_barcode.h"

#include <array>

namespace velto::vision {

namespace {

Point2f flipped(const platform::VisionPoint& p) {
  return {static_cast<float>(p.x), 1.0f - static_cast<float>(p.y)};
}

template <class Out, class In>
void copyCorners(Out& out, const In& in) {
  out.topLeft = flipped(in.topLeft);
  out.topRight = flipped(in.topRight);
  out.bottomLeft = flipped(in.bottomLeft);
  out.bottomRight = flipped(in.bottomRight);
}

constexpr std::array<std::string_view, 17> kSymbologyNames = {
    "QR",      "MicroQR", "Aztec", "PDF417", "MicroPDF417", "DataMatrix", "Code39",     "Code93",
    "Code128", "EAN8",    "EAN13", "UPCE",   "ITF14",       "Codabar",    "GS1DataBar", "GS1DataBarExpanded",
    "GS1DataBarLimited"};

}  // namespace

std::int32_t barcodeSymbologyCode(std::string_view symbology) noexcept {
  struct Entry {
    const char* name;
    std::int32_t code;
  };
  static constexpr Entry kTable[] = {
      {platform::kBarcodeSymbologyQR, 1},
      {platform::kBarcodeSymbologyMicroQR, 2},
      {platform::kBarcodeSymbologyAztec, 3},
      {platform::kBarcodeSymbologyPDF417, 4},
      {platform::kBarcodeSymbologyMicroPDF417, 5},
      {platform::kBarcodeSymbologyDataMatrix, 6},
      {platform::kBarcodeSymbologyCode39, 7},
      {platform::kBarcodeSymbologyCode39Checksum, 7},
      {platform::kBarcodeSymbologyCode39FullASCII, 7},
      {platform::kBarcodeSymbologyCode39FullASCIIChecksum, 7},
      {platform::kBarcodeSymbologyCode93, 8},
      {platform::kBarcodeSymbologyCode93i, 8},
      {platform::kBarcodeSymbologyCode128, 9},
      {platform::kBarcodeSymbologyEAN8, 10},
      {platform::kBarcodeSymbologyEAN13, 11},
      {platform::kBarcodeSymbologyUPCE, 12},
      {platform::kBarcodeSymbologyITF14, 13},
      {platform::kBarcodeSymbologyCodabar, 14},
      {platform::kBarcodeSymbologyGS1DataBar, 15},
      {platform::kBarcodeSymbologyGS1DataBarExpanded, 16},
      {platform::kBarcodeSymbologyGS1DataBarLimited, 17},
  };
  for (const Entry& e : kTable) {
    if (symbology == e.name) return e.code;
  }
  return 0;
}

std::string_view barcodeSymbologyName(std::int32_t code) noexcept {
  if (code >= 1 && code <= 17) return kSymbologyNames[static_cast<std::size_t>(code - 1)];
  return "Unknown";
}

TextRecognitionResult recognizeText(const core::ImageBuffer& image, bool accurate, std::int32_t language,
                                    bool languageCorrection, float minimumTextHeight) {
  platform::TextRecognitionRequest request;
  request.recognitionLevel = accurate ? 0 : 1;
  request.usesLanguageCorrection = languageCorrection;
  request.minimumTextHeight = minimumTextHeight;
  switch (language) {
    case 0: request.automaticallyDetectsLanguage = true; break;
    case 1: request.recognitionLanguages = {"de-DE"}; break;
    case 2: request.recognitionLanguages = {"en-US"}; break;
    case 3: request.recognitionLanguages = {"de-DE", "en-US"}; break;
    default: break;
  }
  return runVisionRequest<TextRecognitionResult>(
      image, [&request](platform::VisionBackend& backend, const platform::SrgbImage& picture,
                        TextRecognitionResult& result) {
        const platform::TextRecognitionAnswer answer = backend.recognizeText(picture, request);
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: text recognition failed.");
          return;
        }
        result.ok = true;
        for (const platform::RecognizedTextObservation& raw : answer.results) {
          if (!raw.topCandidate) continue;
          TextObservation line;
          copyCorners(line, raw);
          line.text = raw.topCandidate->string;
          line.confidence = raw.topCandidate->confidence;
          result.lines.push_back(std::move(line));
        }
      });
}

BarcodeDetectionResult detectBarcodes(const core::ImageBuffer& image) {
  return runVisionRequest<BarcodeDetectionResult>(
      image, [](platform::VisionBackend& backend, const platform::SrgbImage& picture, BarcodeDetectionResult& result) {
        const platform::BarcodeAnswer answer = backend.detectBarcodes(picture);
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: barcode detection failed.");
          return;
        }
        result.ok = true;
        result.barcodes.reserve(answer.results.size());
        for (const platform::BarcodeObservation& raw : answer.results) {
          BarcodeObservation code;
          copyCorners(code, raw);
          code.payload = raw.payloadStringValue.value_or(std::string());
          code.symbology = barcodeSymbologyCode(raw.symbology);
          code.confidence = raw.confidence;
          result.barcodes.push_back(std::move(code));
        }
      });
}

}  // namespace velto::vision
