#pragma once

// The model service the CoreML runners (vision/) call: compile a model
// package into a folder, load a compiled folder with a choice of processors,
// describe a loaded model, turn the 8-bit sRGB picture into an image feature
// and predict on named features. Every call answers a value or a failure (with
// the service's description when it gave one), or throws a ModelException
// (with or without a reason).
//
// What the runners do with the answers (the compiled-model cache on disk, the
// loaded-model caches, decoding outputs through their strides, the error
// texts) belongs to them, so a fake backend drives all of it. No packaged
// library on this system runs these model packages, so the default backend
// fails every compile and load with kModelServiceUnavailable; other backends
// plug in through setModelBackend.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/vision_backend.h"

namespace velto::platform {

inline constexpr const char* kModelServiceUnavailable = "CoreML is not available on this system";

// Which processors a loaded model may use.
enum class ModelComputeUnits : std::uint8_t { All, CpuAndGpu, CpuOnly };

// Element types of multi-arrays, by the service's own codes. Other codes can
// arrive from a backend and are refused by the readers.
enum class ElementType : std::uint32_t {
  Float16 = 65552,
  Float32 = 65568,
  Float64 = 65600,
  Int32 = 131104,
};

// Byte width of an element type; 0 for a type the runners do not read.
std::size_t elementSize(ElementType type) noexcept;

// A multi-array: `shape` and `strides` (in elements) have one entry per
// dimension; `bytes` holds `elementCount` elements of `type` (empty stands
// for an array without a data pointer). Arrays built by the runners are
// contiguous in row-major order; arrays a backend hands back may have any
// strides, so readers check every offset against `elementCount`.
struct MultiArray {
  ElementType type = ElementType::Float32;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
  std::int64_t elementCount = 0;
  std::vector<std::uint8_t> bytes;
};

// Pixel-format codes of image outputs beside those of vision_backend.h.
inline constexpr std::uint32_t kPixelFormatOneComponent16Half = 0x4C303068;  // 'L00h'
inline constexpr std::uint32_t kPixelFormat32BGRA = 0x42475241;              // 'BGRA'

enum class FeatureKind : std::uint8_t { Invalid = 0, Image = 4, MultiArray = 5, Other = 6 };

// A feature value: a multi-array, an image (a pixel buffer), or another kind
// the runners do not read.
struct FeatureValue {
  FeatureKind kind = FeatureKind::Invalid;
  MultiArray array;
  VisionPixelBuffer image;
};

// The size and pixel format an image input wants.
struct ImageConstraint {
  std::int32_t pixelsWide = 0;
  std::int32_t pixelsHigh = 0;
  std::uint32_t pixelFormat = kPixelFormat32BGRA;
};

// One dimension's allowed sizes in a range constraint: start .. start+length-1.
struct SizeRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class ShapeConstraintKind : std::uint8_t { Unspecified, Enumerated, Range };

struct MultiArrayConstraint {
  ElementType type = ElementType::Float32;
  std::vector<std::int64_t> shape;
  ShapeConstraintKind shapeKind = ShapeConstraintKind::Unspecified;
  std::vector<std::vector<std::int64_t>> enumeratedShapes;
  std::vector<SizeRange> sizeRanges;  // one per dimension
};

// An input or output of a model. An image feature carries its image
// constraint, a multi-array feature its multi-array constraint.
struct FeatureDescription {
  std::string name;
  FeatureKind kind = FeatureKind::Invalid;
  std::optional<ImageConstraint> imageConstraint;
  std::optional<MultiArrayConstraint> multiArrayConstraint;
};

// Inputs and outputs in the service's own order, and the creator's metadata.
struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::map<std::string, std::string> creatorMetadata;
};

// A value, or a failure with the service's description when it gave one.
template <class T>
struct ModelAnswer {
  std::optional<T> value;
  std::optional<std::string> errorDescription;

  bool ok() const noexcept { return value.has_value(); }
  static ModelAnswer success(T v) { return ModelAnswer{std::move(v), std::nullopt}; }
  static ModelAnswer failure(std::optional<std::string> description = std::nullopt) {
    return ModelAnswer{std::nullopt, std::move(description)};
  }
};

// The service's exception, thrown out of any call; the reason may be missing.
class ModelException : public std::exception {
 public:
  ModelException() = default;
  explicit ModelException(std::string reason) : reason_(std::move(reason)) {}
  const std::optional<std::string>& reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return reason_ ? reason_->c_str() : "unknown exception"; }

 private:
  std::optional<std::string> reason_;
};

using NamedFeatures = std::vector<std::pair<std::string, FeatureValue>>;
using FeatureMap = std::map<std::string, FeatureValue>;

// A loaded model. The runners call it under their instance's mutex, one call
// at a time.
class LoadedModel {
 public:
  virtual ~LoadedModel();
  virtual ModelDescription description() const = 0;
  // The picture as an image feature for `constraint`, scaled to fill its size
  // without keeping the aspect ratio.
  virtual ModelAnswer<FeatureValue> imageFeature(const SrgbImage& picture, const ImageConstraint& constraint) = 0;
  virtual ModelAnswer<FeatureMap> predict(const NamedFeatures& inputs) = 0;
};

class ModelBackend {
 public:
  virtual ~ModelBackend();
  // Compiles a package into a new temporary folder and answers its path.
  virtual ModelAnswer<std::string> compile(const std::string& packagePath);
  // Loads a compiled model folder.
  virtual ModelAnswer<std::shared_ptr<LoadedModel>> load(const std::string& compiledPath, ModelComputeUnits units);
  // The clock model preparation is timed with (steady).
  virtual std::chrono::steady_clock::time_point now();
};

// The process-wide backend: the one set last, or the default one. A caller
// holds its own reference, so a backend replaced meanwhile lives on.
std::shared_ptr<ModelBackend> modelBackend();
// Replaces the process-wide backend; null restores the default.
void setModelBackend(std::shared_ptr<ModelBackend> backend);

}  // namespace velto::platform
