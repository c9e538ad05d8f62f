#pragma once

// SAM 2.1 tiny as three packages: the image encoder runs once per image (its
// outputs kept as half-precision tensors in a four-entry cache), the prompt
// encoder and the mask decoder run per prompt, with the point list fitted to
// the token counts the decoder accepts.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "models/model_lookup.h"
#include "platform/model_backend.h"
#include "vision/model_cache.h"

namespace velto::vision {

struct SamModelPaths {
  ModelSearchResult imageEncoder;
  ModelSearchResult promptEncoder;
  ModelSearchResult maskDecoder;
};

// Half-precision bit patterns in logical row-major order; the shape
// right-aligned with leading 1s.
struct SamHalfTensor {
  std::vector<std::uint16_t> values;
  std::array<std::int32_t, 4> shape{1, 1, 1, 1};
};

struct SamImageEmbedding {
  SamHalfTensor imageEmbedding;
  SamHalfTensor featsS0;
  SamHalfTensor featsS1;
  std::int32_t inputWidth = 0;
  std::int32_t inputHeight = 0;
  bool ok = false;
  std::string error;
  double prepareSeconds = 0.0;
};

SamModelPaths findSamModelPackages();
// One value for the set; 0 when no package of it was found.
std::uint64_t samModelFingerprint(const SamModelPaths& paths);

// The SAM loader: its own loaded-model cache, the generic cache root, no
// touching and no pruning; the generic loader's texts and timing.
std::shared_ptr<ModelInstance> loadSamModelInstance(const std::string& path, ComputeUnits units, std::string* error,
                                                    double* prepareSeconds);

SamImageEmbedding encodeSamImage(const std::string& encoderPath, const core::ImageBuffer& image, ComputeUnits units);

// Narrows a float to half by truncation: |v| below 2^-14 gives a signed
// zero, from 2^16 on (and NaN) a signed infinity, else the top 10 mantissa
// bits.
std::uint16_t truncateToHalf(float value) noexcept;

// Fills `out` from an array of rank 1 to 4 (half copied, float, double and
// int32 narrowed by truncation); false for another rank, no elements, an
// unread element type or strides outside the array.
bool copyMultiArrayAsHalf(const platform::MultiArray& array, SamHalfTensor& out);

struct SamPoint {
  float x = 0.0f;  // normalised over the encoded image, 0 left, 1 right
  float y = 0.0f;  // 0 top, 1 bottom
  std::int32_t label = 1;  // 1 include, 0 exclude, 2/3 box corners, -1 padding
  std::int32_t priority = 0;  // lower priorities are dropped first
};

struct SamTokenShapes {
  std::int32_t minCount = 1;
  std::int32_t maxCount = 1048576;
  std::vector<std::int32_t> counts;  // enumerated counts; empty when ranged or free

  bool allows(std::int64_t count) const noexcept;
};

struct SamMaskVariant {
  std::vector<float> probabilities;  // width × height, logistic of the logits
  float score = 0.0f;
};

struct SamMaskResult {
  std::array<SamMaskVariant, 3> variants;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool ok = false;
  std::string error;
  double prepareSeconds = 0.0;
};

SamMaskResult decodeSamMask(const SamImageEmbedding& embedding, const std::string& promptEncoderPath,
                            const std::string& maskDecoderPath, const std::vector<SamPoint>& points,
                            ComputeUnits units);

std::vector<SamPoint> thinSamPoints(const std::vector<SamPoint>& points, int maxCount);
SamTokenShapes readSparseTokenShapes(const platform::ModelDescription& maskDecoder);
std::int32_t maxInputPointCount(const platform::ModelDescription& model, const std::string& inputName);

// A contiguous Float16 array of `shape` holding `halfValues`; none when their
// count differs from the shape's.
std::optional<platform::MultiArray> makeHalfMultiArray(const std::vector<std::uint16_t>& halfValues,
                                                       const std::vector<std::int32_t>& shape);

// Every element in row-major order as float (half exactly, double and int32
// converted) and every dimension; false for no dimensions, no elements, an
// unread element type or strides outside the array.
bool readMultiArrayAsFloat(const platform::MultiArray& array, std::vector<float>& values,
                           std::vector<std::int32_t>& shape);

}  // namespace velto::vision
