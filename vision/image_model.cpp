#include "vision/image_model.h"

#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "core/half_float.h"
#include "vision/multi_array.h"
#include "vision/vision_request.h"

namespace velto::vision {

bool decodeMultiArray(const platform::MultiArray& array, std::vector<float>& out, int& width, int& height,
                      int& channels, bool allChannels) {
  const std::size_t n = array.shape.size();
  if (n < 2 || array.strides.size() != n) return false;
  const std::int64_t h = array.shape[n - 2];
  const std::int64_t w = array.shape[n - 1];
  if (h < 1 || w < 1 || h > INT_MAX || w > INT_MAX) return false;
  std::int64_t c = 1;
  std::int64_t strideC = 0;
  if (allChannels && n > 2) {
    c = array.shape[n - 3] < 2 ? 1 : array.shape[n - 3];
    strideC = array.strides[n - 3];
  }
  const std::int64_t count = readableElementCount(array);
  if (count == 0) return false;
  // The planes read can never hold more values than the array has elements.
  if (c > count || h > count || w > count || c * h > count || c * h * w > count) return false;
  const std::array<std::int64_t, 3> dims{c, h, w};
  const std::array<std::int64_t, 3> strides{strideC, array.strides[n - 2], array.strides[n - 1]};
  if (!stridedSpanFits(dims, strides, count)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  channels = static_cast<int>(c);
  out.assign(static_cast<std::size_t>(c * h * w), 0.0f);
  float* to = out.data();
  forEachStridedOffset(dims, strides, [&](std::int64_t offset) { *to++ = readOutputElement(array, offset); });
  return true;
}

bool decodePixelBuffer(const platform::VisionPixelBuffer& buffer, std::vector<float>& out, int& width, int& height) {
  std::size_t bytesPerPixel = 0;
  switch (buffer.pixelFormat) {
    case platform::kPixelFormatOneComponent16Half:
      bytesPerPixel = 2;
      break;
    case platform::kPixelFormatOneComponent32Float:
      bytesPerPixel = 4;
      break;
    case platform::kPixelFormatOneComponent8:
      bytesPerPixel = 1;
      break;
    default:
      return false;
  }
  if (buffer.bytes.empty() || buffer.width < 1 || buffer.height < 1) return false;
  const auto w = static_cast<std::size_t>(buffer.width);
  const auto h = static_cast<std::size_t>(buffer.height);
  if (buffer.bytesPerRow / bytesPerPixel < w) return false;
  // The last row needs only its pixels, not a whole row stride.
  if (buffer.bytes.size() < w * bytesPerPixel) return false;
  if ((buffer.bytes.size() - w * bytesPerPixel) / buffer.bytesPerRow < h - 1) return false;
  width = buffer.width;
  height = buffer.height;
  out.assign(w * h, 0.0f);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = buffer.bytes.data() + y * buffer.bytesPerRow;
    float* to = out.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      if (bytesPerPixel == 2) {
        std::uint16_t v = 0;
        std::memcpy(&v, row + 2 * x, 2);
        to[x] = core::halfToFloat(v);
      } else if (bytesPerPixel == 4) {
        std::memcpy(&to[x], row + 4 * x, 4);
      } else {
        to[x] = static_cast<float>(row[x]) / 255.0f;
      }
    }
  }
  return true;
}

namespace {

// The steps under the instance's mutex; answers the error text, or none with
// `result` filled.
std::optional<std::string> predictUnderLock(platform::LoadedModel& model, const core::ImageBuffer& image,
                                            bool allChannels, ImageModelResult& result) {
  const platform::ModelDescription description = model.description();
  if (description.inputs.size() != 1 || description.outputs.size() != 1) {
    return std::string(
        "CoreML: model does not have exactly one image input and one output (this bridge only supports that "
        "shape).");
  }
  const platform::FeatureDescription& input = description.inputs.front();
  if (!input.imageConstraint) return std::string("CoreML: model's input isn't an image.");
  std::optional<platform::SrgbImage> picture = makeSrgbImage(image);
  if (!picture) return std::string("CoreML: could not build a CGImage from the input.");
  platform::ModelAnswer<platform::FeatureValue> feature = model.imageFeature(*picture, *input.imageConstraint);
  picture.reset();
  if (!feature.ok()) {
    return "CoreML: " + feature.errorDescription.value_or("could not build the model's input feature.");
  }
  platform::NamedFeatures inputs;
  inputs.emplace_back(input.name, std::move(*feature.value));
  platform::ModelAnswer<platform::FeatureMap> prediction = model.predict(inputs);
  if (!prediction.ok()) return "CoreML: " + prediction.errorDescription.value_or("prediction failed.");
  const auto output = prediction.value->find(description.outputs.front().name);
  if (output == prediction.value->end()) return std::string("CoreML: model produced no output.");
  std::vector<float> values;
  int width = 0;
  int height = 0;
  int channels = 1;
  bool decoded = false;
  switch (output->second.kind) {
    case platform::FeatureKind::MultiArray:
      decoded = decodeMultiArray(output->second.array, values, width, height, channels, allChannels);
      break;
    case platform::FeatureKind::Image:
      decoded = decodePixelBuffer(output->second.image, values, width, height);
      break;
    default:
      return std::string("CoreML: model's output isn't a supported type (multi-array or image).");
  }
  if (!decoded) return std::string("CoreML: could not decode the model's output.");
  result.values = std::move(values);
  result.width = width;
  result.height = height;
  result.channels = channels;
  return std::nullopt;
}

}  // namespace

ImageModelResult runImageModel(const std::string& modelPath, const core::ImageBuffer& image, ComputeUnits units,
                               bool allChannels) {
  ImageModelResult result;
  if (modelPath.empty()) {
    result.error = "CoreML: no model path given.";
    return result;
  }
  if (!isUsableVisionImage(image)) {
    result.error = "CoreML: invalid input image.";
    return result;
  }
  std::string loadError;
  double prepareSeconds = 0.0;
  std::shared_ptr<ModelInstance> instance;
  try {
    instance = loadModelInstance(modelPath, units, &loadError, &prepareSeconds);
  } catch (const platform::ModelException& exception) {
    result.error = "CoreML: " + exception.reason().value_or("unknown exception loading model");
    return result;
  }
  if (!instance) {
    result.error = loadError.empty() ? std::string("CoreML: model unavailable.") : loadError;
    return result;
  }
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> lock(instance->mutex);
    try {
      failure = predictUnderLock(*instance->model, image, allChannels, result);
    } catch (const platform::ModelException& exception) {
      failure = "CoreML: " + exception.reason().value_or("unknown exception during prediction");
    }
  }
  if (failure) {
    ImageModelResult failed;
    failed.error = std::move(*failure);
    return failed;
  }
  result.ok = true;
  result.prepareSeconds = prepareSeconds;
  return result;
}

}  // namespace velto::vision
