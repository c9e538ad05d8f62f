#pragma once

// Text recognition and barcode detection: lines and codes with their four
// corners (normalised, origin top left), in the service's order, neither
// sorted nor filtered; and the display names of the symbology codes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/image_buffer.h"
#include "vision/vision_request.h"

namespace velto::vision {

// One recognised line: the service's labelled corners with y flipped, the
// best candidate's text (UTF-8) and confidence.
struct TextObservation {
  Point2f bottomLeft;
  Point2f bottomRight;
  Point2f topLeft;
  Point2f topRight;
  std::string text;
  float confidence = 0.0f;
};

struct TextRecognitionResult {
  std::vector<TextObservation> lines;
  bool ok = false;
  std::string error;
};

// One code: corners as for text, the payload when the content is text (else
// empty), the symbology code (see barcodeSymbologyName; 0 for others).
struct BarcodeObservation {
  Point2f bottomLeft;
  Point2f bottomRight;
  Point2f topLeft;
  Point2f topRight;
  std::string payload;
  std::int32_t symbology = 0;
  float confidence = 0.0f;
};

struct BarcodeDetectionResult {
  std::vector<BarcodeObservation> barcodes;
  bool ok = false;
  std::string error;
};

// The recognition level is accurate when `accurate`, else fast. Languages:
// 0 automatic detection, 1 "de-DE", 2 "en-US", 3 both in this order, other
// values none (the service's default). A line without a reading is skipped.
// A failure without a description gives "Vision: text recognition failed.".
TextRecognitionResult recognizeText(const core::ImageBuffer& image, bool accurate, std::int32_t language,
                                    bool languageCorrection, float minimumTextHeight);

// Every symbology the service reads. A failure without a description gives
// "Vision: barcode detection failed.".
BarcodeDetectionResult detectBarcodes(const core::ImageBuffer& image);

// The symbology code of the service's symbology name: QR 1, MicroQR 2, Aztec
// 3, PDF417 4, MicroPDF417 5, DataMatrix 6, the Code 39 family 7, Code 93 and
// 93i 8, Code128 9, EAN8 10, EAN13 11, UPCE 12, ITF14 13, Codabar 14,
// GS1DataBar 15, Expanded 16, Limited 17; anything else 0.
std::int32_t barcodeSymbologyCode(std::string_view symbology) noexcept;

// "QR", "MicroQR", … "GS1DataBarLimited" for 1 to 17, "Unknown" otherwise.
std::string_view barcodeSymbologyName(std::int32_t code) noexcept;

}  // namespace velto::vision
