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
// drives all of it. The base class answers "unavailable" to every call. The
// system backend (the default) does text with Tesseract, codes with ZXing,
// and contours, optical flow and registration with OpenCV; the other
// requests stay unavailable. Other backends plug in through setVisionBackend.

#include <array>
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

// Text recognition. recognitionLevel: 0 accurate, 1 fast. Languages as
// BCP 47 tags ("de-DE", "en-US"); automaticallyDetectsLanguage asks the
// service to pick them itself.
struct TextRecognitionRequest {
  std::int32_t recognitionLevel = 0;
  bool usesLanguageCorrection = true;
  float minimumTextHeight = 0.0f;
  bool automaticallyDetectsLanguage = false;
  std::vector<std::string> recognitionLanguages;
};
struct TextCandidate {
  std::string string;  // UTF-8
  float confidence = 0.0f;
};
// One line with its four labelled corners; none as candidate when the
// service has no reading for it.
struct RecognizedTextObservation {
  VisionPoint topLeft;
  VisionPoint topRight;
  VisionPoint bottomLeft;
  VisionPoint bottomRight;
  std::optional<TextCandidate> topCandidate;
};
struct TextRecognitionAnswer : VisionAnswer {
  std::vector<RecognizedTextObservation> results;
};

// Barcodes: the symbology as the service names it (kBarcodeSymbology…), the
// payload only when the content is text.
inline constexpr const char* kBarcodeSymbologyQR = "VNBarcodeSymbologyQR";
inline constexpr const char* kBarcodeSymbologyMicroQR = "VNBarcodeSymbologyMicroQR";
inline constexpr const char* kBarcodeSymbologyAztec = "VNBarcodeSymbologyAztec";
inline constexpr const char* kBarcodeSymbologyPDF417 = "VNBarcodeSymbologyPDF417";
inline constexpr const char* kBarcodeSymbologyMicroPDF417 = "VNBarcodeSymbologyMicroPDF417";
inline constexpr const char* kBarcodeSymbologyDataMatrix = "VNBarcodeSymbologyDataMatrix";
inline constexpr const char* kBarcodeSymbologyCode39 = "VNBarcodeSymbologyCode39";
inline constexpr const char* kBarcodeSymbologyCode39Checksum = "VNBarcodeSymbologyCode39Checksum";
inline constexpr const char* kBarcodeSymbologyCode39FullASCII = "VNBarcodeSymbologyCode39FullASCII";
inline constexpr const char* kBarcodeSymbologyCode39FullASCIIChecksum = "VNBarcodeSymbologyCode39FullASCIIChecksum";
inline constexpr const char* kBarcodeSymbologyCode93 = "VNBarcodeSymbologyCode93";
inline constexpr const char* kBarcodeSymbologyCode93i = "VNBarcodeSymbologyCode93i";
inline constexpr const char* kBarcodeSymbologyCode128 = "VNBarcodeSymbologyCode128";
inline constexpr const char* kBarcodeSymbologyEAN8 = "VNBarcodeSymbologyEAN8";
inline constexpr const char* kBarcodeSymbologyEAN13 = "VNBarcodeSymbologyEAN13";
inline constexpr const char* kBarcodeSymbologyUPCE = "VNBarcodeSymbologyUPCE";
inline constexpr const char* kBarcodeSymbologyITF14 = "VNBarcodeSymbologyITF14";
inline constexpr const char* kBarcodeSymbologyCodabar = "VNBarcodeSymbologyCodabar";
inline constexpr const char* kBarcodeSymbologyGS1DataBar = "VNBarcodeSymbologyGS1DataBar";
inline constexpr const char* kBarcodeSymbologyGS1DataBarExpanded = "VNBarcodeSymbologyGS1DataBarExpanded";
inline constexpr const char* kBarcodeSymbologyGS1DataBarLimited = "VNBarcodeSymbologyGS1DataBarLimited";
struct BarcodeObservation {
  VisionPoint topLeft;
  VisionPoint topRight;
  VisionPoint bottomLeft;
  VisionPoint bottomRight;
  std::optional<std::string> payloadStringValue;  // UTF-8
  std::string symbology;
  float confidence = 0.0f;
};
struct BarcodeAnswer : VisionAnswer {
  std::vector<BarcodeObservation> results;
};

// Body and hand poses: the points the service recognised, by joint name
// (kBodyJointNames, kHandJointNames); a joint without a point is missing.
inline constexpr const char* kBodyJointNames[19] = {
    "nose",       "neck",       "left_eye",    "right_eye",   "left_ear",   "right_ear",  "left_shoulder",
    "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist", "left_hip", "right_hip",
    "left_knee",  "right_knee", "left_ankle",  "right_ankle", "root"};
inline constexpr const char* kHandJointNames[21] = {
    "wrist",      "thumb_cmc",  "thumb_mp",    "thumb_ip",   "thumb_tip",   "index_mcp", "index_pip",
    "index_dip",  "index_tip",  "middle_mcp",  "middle_pip", "middle_dip",  "middle_tip", "ring_mcp",
    "ring_pip",   "ring_dip",   "ring_tip",    "little_mcp", "little_pip",  "little_dip", "little_tip"};
struct RecognizedPoint {
  std::string jointName;
  VisionPoint location;
  float confidence = 0.0f;
};
struct BodyPoseObservation {
  std::vector<RecognizedPoint> points;
};
struct BodyPoseAnswer : VisionAnswer {
  std::vector<BodyPoseObservation> results;
};
// chirality: −1 left, 1 right, 0 unknown; none when the query raised.
struct HandPoseObservation {
  std::vector<RecognizedPoint> points;
  std::optional<std::int32_t> chirality = 0;
};
struct HandPoseRequest {
  std::int32_t maximumHandCount = 2;
};
struct HandPoseAnswer : VisionAnswer {
  std::vector<HandPoseObservation> results;
};

// Optical flow from the handler's picture to the target picture: one
// two-component float buffer ('2C0f') per result, or none without a buffer.
// computationAccuracy 0 low … 3 very high; none keeps the default.
struct OpticalFlowRequest {
  std::optional<std::uint32_t> computationAccuracy;
  std::uint32_t outputPixelFormat = kPixelFormatTwoComponent32Float;
  std::int32_t revision = 2;
};
struct OpticalFlowAnswer : VisionAnswer {
  std::vector<std::optional<VisionPixelBuffer>> results;
};

// Registration of the target picture onto the handler's picture, in the
// service's y-up pixel coordinates. A translation x' = a·x + c·y + tx,
// y' = b·x + d·y + ty; none for a result without a transform. A homography as
// three columns of three floats.
struct AffineTransform {
  double a = 0.0, b = 0.0, c = 0.0, d = 0.0, tx = 0.0, ty = 0.0;
};
struct TranslationalRegistrationAnswer : VisionAnswer {
  std::vector<std::optional<AffineTransform>> results;
};
struct HomographicRegistrationAnswer : VisionAnswer {
  std::vector<std::array<std::array<float, 3>, 3>> results;  // [column][row]
};

// Contours: a tree per observation, points normalised with the origin at the
// bottom left. maximumImageDimension none keeps the default.
struct ContourRequest {
  float contrastAdjustment = 2.0f;
  bool detectsDarkOnLight = true;
  std::optional<std::int32_t> maximumImageDimension;
};
struct VisionContour {
  std::vector<VisionPoint> normalizedPoints;
  std::vector<VisionContour> childContours;
};
struct ContoursObservation {
  std::vector<VisionContour> topLevelContours;
};
struct ContourAnswer : VisionAnswer {
  std::vector<ContoursObservation> results;
};

// Whole-image scores: a feature print (compared by the service), the
// aesthetics scores, and the capture quality of each face (none when the
// service gives no value).
struct FeaturePrint {
  std::vector<float> data;
};
struct FeaturePrintAnswer : VisionAnswer {
  std::vector<FeaturePrint> results;
};
struct DistanceAnswer : VisionAnswer {
  double distance = 0.0;
};
struct AestheticsObservation {
  float overallScore = 0.0f;
  bool isUtility = false;
};
struct AestheticsAnswer : VisionAnswer {
  std::vector<AestheticsObservation> results;
};
struct FaceCaptureQualityAnswer : VisionAnswer {
  std::vector<std::optional<float>> results;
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
  virtual TextRecognitionAnswer recognizeText(const SrgbImage& image, const TextRecognitionRequest& request);
  virtual BarcodeAnswer detectBarcodes(const SrgbImage& image);
  virtual BodyPoseAnswer detectHumanBodyPose(const SrgbImage& image);
  virtual HandPoseAnswer detectHumanHandPose(const SrgbImage& image, const HandPoseRequest& request);
  virtual OpticalFlowAnswer generateOpticalFlow(const SrgbImage& image, const SrgbImage& target,
                                                const OpticalFlowRequest& request);
  virtual TranslationalRegistrationAnswer registerTranslation(const SrgbImage& image, const SrgbImage& target);
  virtual HomographicRegistrationAnswer registerHomography(const SrgbImage& image, const SrgbImage& target);
  virtual ContourAnswer detectContours(const SrgbImage& image, const ContourRequest& request);
  virtual FeaturePrintAnswer generateFeaturePrint(const SrgbImage& image);
  virtual DistanceAnswer computeDistance(const FeaturePrint& a, const FeaturePrint& b);
  virtual AestheticsAnswer calculateAestheticsScores(const SrgbImage& image);
  virtual FaceCaptureQualityAnswer detectFaceCaptureQuality(const SrgbImage& image);
};

// The backend of this system's libraries (see the top of this file).
std::shared_ptr<VisionBackend> makeSystemVisionBackend();

// The process-wide backend: the one set last, or the system backend. A call holds its own reference, so a backend replaced
// meanwhile lives until that call returns.
std::shared_ptr<VisionBackend> visionBackend();
// Replaces the process-wide backend; null restores the default.
void setVisionBackend(std::shared_ptr<VisionBackend> backend);

}  // namespace velto::platform
