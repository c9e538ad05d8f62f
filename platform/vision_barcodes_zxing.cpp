// Barcodes through ZXing, answered as the service names them.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/Result.h>

#include <cstdint>
#include <exception>
#include <string>

#include "platform/vision_backend_system.h"

namespace velto::platform::system_vision {

namespace {

bool isValidUtf8(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    int follow = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      follow = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      follow = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      follow = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(follow) >= n) return false;
    for (int k = 1; k <= follow; ++k) {
      const auto d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[follow] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += static_cast<std::size_t>(follow) + 1;
  }
  return true;
}

// The service's symbology name; ITF only as ITF-14 (14 digits).
const char* symbologyName(const ZXing::Result& result) {
  using F = ZXing::BarcodeFormat;
  switch (result.format()) {
    case F::QRCode: return kBarcodeSymbologyQR;
    case F::MicroQRCode: return kBarcodeSymbologyMicroQR;
    case F::Aztec: return kBarcodeSymbologyAztec;
    case F::PDF417: return kBarcodeSymbologyPDF417;
    case F::DataMatrix: return kBarcodeSymbologyDataMatrix;
    case F::Code39: return kBarcodeSymbologyCode39;
    case F::Code93: return kBarcodeSymbologyCode93;
    case F::Code128: return kBarcodeSymbologyCode128;
    case F::EAN8: return kBarcodeSymbologyEAN8;
    case F::EAN13: return kBarcodeSymbologyEAN13;
    case F::UPCE: return kBarcodeSymbologyUPCE;
    case F::ITF: return result.text().size() == 14 ? kBarcodeSymbologyITF14 : "ITF";
    case F::Codabar: return kBarcodeSymbologyCodabar;
    case F::DataBar: return kBarcodeSymbologyGS1DataBar;
    case F::DataBarExpanded: return kBarcodeSymbologyGS1DataBarExpanded;
    default: return "";
  }
}

}  // namespace

BarcodeAnswer detectBarcodes(const SrgbImage& image) {
  BarcodeAnswer answer;
  if (!holdsPixels(image)) {
    answer.status = VisionStatus::Failed;
    return answer;
  }
  ZXing::DecodeHints hints;
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  // Without UPC-A its codes read as EAN-13 with the leading 0 they are.
  using F = ZXing::BarcodeFormat;
  hints.setFormats(ZXing::BarcodeFormats(F::Aztec) | F::Codabar | F::Code39 | F::Code93 | F::Code128 | F::DataBar |
                   F::DataBarExpanded | F::DataMatrix | F::EAN8 | F::EAN13 | F::ITF | F::MaxiCode | F::PDF417 |
                   F::QRCode | F::UPCE | F::MicroQRCode);
  ZXing::Results results;
  try {
    const ZXing::ImageView view(image.pixels.data(), image.width, image.height, ZXing::ImageFormat::RGBX);
    results = ZXing::ReadBarcodes(view, hints);
  } catch (const std::exception& e) {
    answer.status = VisionStatus::Failed;
    answer.errorDescription = e.what();
    return answer;
  }
  answer.status = VisionStatus::Performed;
  const double w = image.width;
  const double h = image.height;
  const auto corner = [w, h](const ZXing::PointI& p) { return VisionPoint{p.x / w, 1.0 - p.y / h}; };
  for (const ZXing::Result& result : results) {
    if (!result.isValid()) continue;
    BarcodeObservation code;
    const ZXing::Position& position = result.position();
    code.topLeft = corner(position.topLeft());
    code.topRight = corner(position.topRight());
    code.bottomRight = corner(position.bottomRight());
    code.bottomLeft = corner(position.bottomLeft());
    const ZXing::ContentType type = result.contentType();
    if (type == ZXing::ContentType::Text || type == ZXing::ContentType::GS1 ||
        type == ZXing::ContentType::ISO15434) {
      std::string text = result.text();
      if (isValidUtf8(text)) code.payloadStringValue = std::move(text);
    }
    code.symbology = symbologyName(result);
    code.confidence = 1.0f;
    answer.results.push_back(std::move(code));
  }
  return answer;
}

}  // namespace velto::platform::system_vision
