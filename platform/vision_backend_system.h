#pragma once

// The requests of the system backend, one function per request, each in the
// source file of the library it uses (vision_text_tesseract.cpp,
// vision_barcodes_zxing.cpp, vision_opencv.cpp). They answer in the service's
// conventions of vision_backend.h. Called under the Vision lock.

#include "platform/vision_backend.h"

namespace velto::platform::system_vision {

// True when the picture is at least 1 × 1 and `pixels` holds its four bytes
// per pixel; every request refuses a picture that does not.
bool holdsPixels(const SrgbImage& image);

// Tesseract: one line per text line; languages "de-DE" → deu, "en-US" → eng,
// both → deu+eng, automatic → deu+eng, none → eng.
TextRecognitionAnswer recognizeText(const SrgbImage& image, const TextRecognitionRequest& request);

// ZXing: every format but UPC-A (which reads as EAN-13 with its leading 0).
BarcodeAnswer detectBarcodes(const SrgbImage& image);

// OpenCV.
OpticalFlowAnswer generateOpticalFlow(const SrgbImage& image, const SrgbImage& target,
                                      const OpticalFlowRequest& request);
TranslationalRegistrationAnswer registerTranslation(const SrgbImage& image, const SrgbImage& target);
HomographicRegistrationAnswer registerHomography(const SrgbImage& image, const SrgbImage& target);
ContourAnswer detectContours(const SrgbImage& image, const ContourRequest& request);

}  // namespace velto::platform::system_vision
