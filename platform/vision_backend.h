#pragma once

// The image-analysis service the Vision layer (vision/) asks. One call per
// request kind: it takes the 8-bit sRGB picture and the request's settings
// and answers raw data in the service's own conventions: normalised
// positions with the origin at the bottom left, landmarks relative to their
// face box, mask and heat-map planes at the service's own size with their
// pixel-format code, corner points as the service labels them. A call can
// also end in a failure (with or without a description), throw a
// VisionException (with or without a reason), or answer "unavailable".
//
// Everything done with an answer (flips, resampling, clamps, caches, the one
// Vision lock, the error texts) belongs to the layer, so a fake backend
// drives all of it. No packaged library on this system does these requests,
// so the default backend answers "unavailable" to every call; other
// backends plug in through setVisionBackend.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::platform {

// The picture handed to the service: width × height pixels of four bytes
// R, G, B, X (X always 255), rows from the top down, no padding.
struct SrgbImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Pixel-format codes of VisionPixelBuffer (four characters, big-endian).
inline constexpr std::uint32_t kPixelFormatOneComponent8 = 0x4C303038;        // 'L008'
inline constexpr std::uint32_t kPixelFormatOneComponent32Float = 0x4C303066;  // 'L00f'
inline constexpr std::uint32_t kPixelFormatTwoComponent32Float = 0x32433066;  // '2C0f'

// A plane the service hands back: `height` rows `bytesPerRow` apart in
// `bytes`, the first row first. Empty `bytes` stands for a buffer without
// a base address.
struct VisionPixelBuffer {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::uint32_t pixelFormat = 0;
  std::vector<std::uint8_t> bytes;
};

// A normalised position or box, origin at the bottom left, y upwards.
struct VisionPoint {
  double x = 0.0;
  double y = 0.0;
};
struct VisionRect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// How a request ended. Unavailable: the service cannot do it here.
// NotCreated: the request object could not be made. Failed: it ran and
// failed, with the service's description when it gave one. Performed: it ran
// and the answer's results are valid.
enum class VisionStatus : std::uint8_t { Unavailable, NotCreated, Failed, Performed };

// The part every answer shares. A default answer is "unavailable".
struct VisionAnswer {
  VisionStatus status = VisionStatus::Unavailable;
  std::optional<std::string> errorDescription;
};

// The service's exception, thrown out of a call; the reason may be missing.
class VisionException : public std::exception {
 public:
  VisionException() = default;
  explicit VisionException(std::string reason) : reason_(std::move(reason)) {}
  const std::optional<std::string>& reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return reason_ ? reason_->c_str() : "unknown exception"; }

 private:
  std::optional<std::string> reason_;
};

// Person segmentation. qualityLevel: 0 accurate, 1 balanced, 2 fast; none
// keeps the service's default. Each result is one observation's pixel
// buffer, or none when it carries no buffer.
struct PersonSegmentationRequest {
  std::optional<std::int32_t> qualityLevel;
  std::uint32_t outputPixelFormat = kPixelFormatOneComponent8;
};
struct PersonSegmentationAnswer : VisionAnswer {
  std::vector<std::optional<VisionPixelBuffer>> results;
};

// Foreground instances. generateScaledMask makes the mask of the listed
// instance labels at the picture's size (it may throw a VisionException);
// no pixel buffer means it failed, with the description when there is one.
struct ScaledMaskAnswer {
  std::optional<VisionPixelBuffer> pixelBuffer;
  std::optional<std::string> errorDescription;
};
struct ForegroundInstanceObservation {
  std::vector<std::int64_t> allInstances;
  std::function<ScaledMaskAnswer(const std::vector<std::int64_t>& instances)> generateScaledMask;
};
struct ForegroundInstanceAnswer : VisionAnswer {
  std::vector<ForegroundInstanceObservation> results;
};

// Face landmarks: points relative to the face box, origin at its bottom
// left. A region the service does not give is none.
struct FaceLandmarkRegions {
  std::optional<std::vector<VisionPoint>> faceContour;
  std::optional<std::vector<VisionPoint>> leftEye;
  std::optional<std::vector<VisionPoint>> rightEye;
  std::optional<std::vector<VisionPoint>> leftEyebrow;
  std::optional<std::vector<VisionPoint>> rightEyebrow;
  std::optional<std::vector<VisionPoint>> nose;
  std::optional<std::vector<VisionPoint>> outerLips;
  std::optional<std::vector<VisionPoint>> innerLips;
};
struct FaceLandmarkObservation {
  VisionRect boundingBox;
  float confidence = 0.0f;
  std::optional<double> roll;  // radians
  std::optional<double> yaw;
  std::optional<FaceLandmarkRegions> landmarks;
};
struct FaceLandmarksAnswer : VisionAnswer {
  std::vector<FaceLandmarkObservation> results;
};

// Saliency: 0 attention based, 1 objectness based.
enum class SaliencyKind : std::uint32_t { Attention = 0, Objectness = 1 };
struct SaliencyObservation {
  std::optional<VisionPixelBuffer> pixelBuffer;
  std::vector<VisionRect> salientObjects;
};
struct SaliencyAnswer : VisionAnswer {
  std::vector<SaliencyObservation> results;
};

// Horizon: one angle in radians per observation.
struct HorizonAnswer : VisionAnswer {
  std::vector<double> angles;
};

// Document segmentation and rectangle detection: four corners as the
// service labels them.
struct RectangleObservation {
  VisionPoint topLeft;
  VisionPoint topRight;
  VisionPoint bottomRight;
  VisionPoint bottomLeft;
  float confidence = 0.0f;
};
struct RectangleRequest {
  std::int32_t maximumObservations = 1;
  float minimumConfidence = 0.0f;
};
struct RectangleAnswer : VisionAnswer {
  std::vector<RectangleObservation> results;
};

// Scene classification and animal recognition.
struct ClassificationObservation {
  std::string identifier;  // UTF-8
  float confidence = 0.0f;
};
struct ClassificationAnswer : VisionAnswer {
  std::vector<ClassificationObservation> results;
};
struct AnimalObservation {
  VisionRect boundingBox;
  std::vector<ClassificationObservation> labels;
};
struct AnimalAnswer : VisionAnswer {
  std::vector<AnimalObservation> results;
};

// The service. Every call of the base class answers "unavailable"; a backend
// overrides the requests it can do. Calls arrive one at a time (the layer
// holds its Vision lock around each), on any thread.
class VisionBackend {
 public:
  virtual ~VisionBackend();

  virtual PersonSegmentationAnswer generatePersonSegmentation(const SrgbImage& image,
                                                              const PersonSegmentationRequest& request);
  virtual ForegroundInstanceAnswer generateForegroundInstanceMask(const SrgbImage& image);
  virtual FaceLandmarksAnswer detectFaceLandmarks(const SrgbImage& image);
  virtual SaliencyAnswer generateSaliency(const SrgbImage& image, SaliencyKind kind);
  virtual HorizonAnswer detectHorizon(const SrgbImage& image);
  virtual RectangleAnswer detectDocumentSegmentation(const SrgbImage& image);
  virtual RectangleAnswer detectRectangles(const SrgbImage& image, const RectangleRequest& request);
  virtual ClassificationAnswer classifyImage(const SrgbImage& image);
  virtual AnimalAnswer recognizeAnimals(const SrgbImage& image);
};

// The process-wide backend: the one set last, or the default one (all
// "unavailable"). A call holds its own reference, so a backend replaced
// meanwhile lives until that call returns.
std::shared_ptr<VisionBackend> visionBackend();
// Replaces the process-wide backend; null restores the default.
void setVisionBackend(std::shared_ptr<VisionBackend> backend);

}  // namespace velto::platform
