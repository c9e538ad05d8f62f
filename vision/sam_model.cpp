/*
 * Segments an image with three models: encodeSamImage turns the image into tensors, and
 * decodeSamMask turns those and a list of points into up to three probability masks. Encodings are
 * remembered by image content, model fingerprint and compute units, so further prompts on a
 * remembered image skip the encoder. Decoding first goes through fitPrompt, which reruns the
 * prompt encoder with fewer or padded points until the decoder's declared token counts are met,
 * then through decodeUnderLock. Predictions run under the mutex of their model instance, the
 * encoding list under its own. Model exceptions while loading or running become error texts in the
 * result.
 */
#include "vision/sam_model.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/half_float.h"
#include "vision/multi_array.h"
#include "vision/vision_request.h"

namespace velto::vision {

namespace {

// Stands for no limit. It equals the default maxCount of SamTokenShapes, so a model without a
// shape constraint gets the same bound for points and for tokens.
constexpr std::int32_t kAnyCount = 1048576;
constexpr std::size_t kRememberedEncodings = 4;
// Bounds the cost of one decode, since each attempt in fitPrompt is a full run of the prompt
// encoder.
constexpr int kFittingAttempts = 8;

// Built on first use, which C++ makes thread-safe for a local static, and shared by the image
// encoder, prompt encoder and mask decoder.
LoadedModelCache<ModelInstance>& samCache() {
  static LoadedModelCache<ModelInstance> cache;
  return cache;
}

// The first three fields are the key and must all match for a hit. The embedding is held by value,
// so a copy given to a caller outlives the entry's removal from the list.
struct EncodingEntry {
  std::uint64_t imageHash = 0;
  std::uint64_t fingerprint = 0;
  ComputeUnits units = ComputeUnits::All;
  SamImageEmbedding embedding;
};

// Has to be held for lookups in encodings() as well as for inserts, because a hit reorders the
// list.
std::mutex& encodingMutex() {
  static std::mutex mutex;
  return mutex;
}

// Least recently used first.
std::list<EncodingEntry>& encodings() {
  static std::list<EncodingEntry> entries;
  return entries;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647 and still compares as a large
// count, where a plain cast would turn it negative.
std::int32_t clampToInt32(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

const platform::FeatureDescription* findFeature(const std::vector<platform::FeatureDescription>& features,
                                                std::string_view name) {
  for (const platform::FeatureDescription& f : features) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The last count a size range allows: start + length - 1, or any count when
// the range is longer than a million.
std::int64_t rangeEnd(const platform::SizeRange& range) {
  // A huge length never enters the sum this way. Below the limit, start 1 with length 16 gives 16,
  // and length 1 gives start itself.
  if (range.length > 1000000) return kAnyCount;
  return range.start + range.length - 1;
}

// The counts of dimension 1 of every enumerated shape of rank 2 or more.
std::vector<std::int64_t> enumeratedCounts(const platform::MultiArrayConstraint& constraint) {
  std::vector<std::int64_t> counts;
  for (const std::vector<std::int64_t>& shape : constraint.enumeratedShapes) {
    if (shape.size() >= 2) counts.push_back(shape[1]);
  }
  return counts;
}

// `head` has to end with an open parenthesis, which is closed here: without a description the text
// ends in "failed (unknown error).".
std::string withDescription(std::string_view head, const std::optional<std::string>& description) {
  return std::string(head) + description.value_or("unknown error") + ").";
}

// None when the shape doesn't hold exactly as many elements as there are values, so a shape of {1,
// n, 2} needs 2n of them.
std::optional<platform::MultiArray> halfArrayOf(const std::vector<float>& values, std::vector<std::int32_t> shape) {
  std::vector<std::uint16_t> halves(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) halves[i] = truncateToHalf(values[i]);
  return makeHalfMultiArray(halves, shape);
}

platform::FeatureValue arrayFeature(platform::MultiArray array) {
  platform::FeatureValue value;
  value.kind = platform::FeatureKind::MultiArray;
  value.array = std::move(array);
  return value;
}

}  // namespace

SamModelPaths findSamModelPackages() {
  SamModelPaths paths;
  paths.imageEncoder = findModelPackage("SAM2_1TinyImageEncoderFLOAT16.mlpackage");
  paths.promptEncoder = findModelPackage("SAM2_1TinyPromptEncoderFLOAT16.mlpackage");
  paths.maskDecoder = findModelPackage("SAM2_1TinyMaskDecoderFLOAT16.mlpackage");
  return paths;
}

std::uint64_t samModelFingerprint(const SamModelPaths& paths) {
  const std::uint64_t parts[3] = {modelFingerprint(paths.imageEncoder.path), modelFingerprint(paths.promptEncoder.path),
                                  modelFingerprint(paths.maskDecoder.path)};
  // Only a set with all three parts at 0 answers 0 here. Otherwise zeros are mixed in like other
  // parts, in a fixed order, so the value also depends on which package is absent.
  if (parts[0] == 0 && parts[1] == 0 && parts[2] == 0) return 0;
  core::Fnv1a64 hash;
  for (std::uint64_t part : parts) hash.mixWord(part);
  return hash.value();
}

std::shared_ptr<ModelInstance> loadSamModelInstance(const std::string& path, ComputeUnits units, std::string* error,
                                                    double* prepareSeconds) {
  return loadCachedModelInstance(samCache(), path, units, false, error, prepareSeconds);
}

std::uint16_t truncateToHalf(float value) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xffu;
  const std::uint32_t mantissa = bits & 0x7fffffu;
  // Float's exponent bias is 127 and half's is 15, so the exponent moves down by 112. At 112 or
  // below the result would have to be a half subnormal, and it becomes a signed zero instead.
  if (exponent <= 112) return sign;
  if (exponent >= 143) return static_cast<std::uint16_t>(sign | 0x7c00u);
  // 1.0 has exponent 127 and mantissa 0, which gives 15 << 10 = 0x3c00. Dropping 13 mantissa bits
  // rounds toward zero, so 65535 becomes 65504 and not infinity.
  return static_cast<std::uint16_t>(sign | ((exponent - 112) << 10) | (mantissa >> 13));
}

// The checks all come before the first write to `out`, so a refused array leaves it untouched.
// Values are packed in row-major order whatever the source strides are, which lets
// makeHalfMultiArray rebuild the tensor later with plain contiguous strides.
bool copyMultiArrayAsHalf(const platform::MultiArray& array, SamHalfTensor& out) {
  const std::size_t rank = array.shape.size();
  if (rank < 1 || rank > 4 || array.strides.size() != rank) return false;
  std::array<std::int32_t, 4> shape{1, 1, 1, 1};
  std::int64_t count = 1;
  const std::int64_t held = readableElementCount(array);
  for (std::size_t i = 0; i < rank; ++i) {
    // A negative dimension counts as 0 and ends in the refusal of an empty array. The test below
    // divides `held` by d before the multiplication, so `count` never grows past `held` and can't
    // overflow.
    const std::int64_t d = array.shape[i] < 0 ? 0 : array.shape[i];
    if (d > INT_MAX) return false;
    // Right-aligns the shape: at rank 3, (32, 64, 64) lands in slots 1 to 3 and gives {1, 32, 64,
    // 64}.
    shape[4 - rank + i] = static_cast<std::int32_t>(d);
    // A real array holds every element of its shape.
    if (d != 0 && count > held / d) return false;
    count *= d;
  }
  if (count == 0 || count > held) return false;
  std::vector<std::int64_t> dims(array.shape.begin(), array.shape.end());
  // The element count alone doesn't bound the reads, since strides may leave gaps: shape (2, 3)
  // with strides (100, 1) has 6 elements but reaches offset 102. This has to pass before the loop
  // below touches the bytes.
  if (!stridedSpanFits(dims, array.strides, held)) return false;
  out.shape = shape;
  out.values.assign(static_cast<std::size_t>(count), 0);
  std::uint16_t* to = out.values.data();
  const std::uint8_t* data = array.bytes.data();
  forEachStridedOffset(dims, array.strides, [&](std::int64_t offset) {
    if (array.type == platform::ElementType::Float16) {
      // Halves are copied bit for bit. A detour through float and truncateToHalf would turn half
      // subnormals into zeros. The offset counts elements, hence the factor of 2, and memcpy needs
      // no alignment of the byte buffer.
      std::memcpy(to++, data + static_cast<std::size_t>(offset) * 2, 2);
    } else if (array.type == platform::ElementType::Float32) {
      float f = 0.0f;
      std::memcpy(&f, data + static_cast<std::size_t>(offset) * 4, 4);
      *to++ = truncateToHalf(f);
    } else {
      *to++ = truncateToHalf(readOutputElement(array, offset));
    }
  });
  return true;
}

// Unlike copyMultiArrayAsHalf, this takes rank 5 and above too and reports the shape without
// padding, so a caller can index dimensions from the end. `values` and `shape` stay unchanged when
// it answers false.
bool readMultiArrayAsFloat(const platform::MultiArray& array, std::vector<float>& values,
                           std::vector<std::int32_t>& shape) {
  const std::size_t rank = array.shape.size();
  if (rank == 0 || array.strides.size() != rank) return false;
  const std::int64_t held = readableElementCount(array);
  std::int64_t count = 1;
  for (std::int64_t d : array.shape) {
    const std::int64_t dim = d < 0 ? 0 : d;
    if (dim != 0 && count > held / dim) return false;
    count *= dim;
  }
  if (count == 0 || count > held) return false;
  if (!stridedSpanFits(array.shape, array.strides, held)) return false;
  shape.clear();
  for (std::int64_t d : array.shape) shape.push_back(clampToInt32(d));
  values.assign(static_cast<std::size_t>(count), 0.0f);
  float* to = values.data();
  forEachStridedOffset(array.shape, array.strides, [&](std::int64_t offset) { *to++ = readOutputElement(array, offset); });
  return true;
}

std::optional<platform::MultiArray> makeHalfMultiArray(const std::vector<std::uint16_t>& halfValues,
                                                       const std::vector<std::int32_t>& shape) {
  std::int64_t count = 1;
  for (std::int32_t d : shape) {
    if (d < 0) return std::nullopt;
    count *= d;
    // Leaving as soon as the product passes the number of values keeps it bounded before the next
    // multiplication. A product that ends up too small is caught after the loop.
    if (count > static_cast<std::int64_t>(halfValues.size())) return std::nullopt;
  }
  if (count != static_cast<std::int64_t>(halfValues.size())) return std::nullopt;
  platform::MultiArray array;
  array.type = platform::ElementType::Float16;
  array.shape.assign(shape.begin(), shape.end());
  array.strides.assign(shape.size(), 1);
  // Filled from the last dimension backwards, each stride being the next one times the next
  // dimension: shape {1, 5, 2} gives strides {10, 2, 1}.
  for (std::size_t i = shape.size(); i > 1; --i) array.strides[i - 2] = array.strides[i - 1] * shape[i - 1];
  array.elementCount = count;
  array.bytes.resize(halfValues.size() * 2);
  std::memcpy(array.bytes.data(), halfValues.data(), array.bytes.size());
  return array;
}

// ---- image encoding -------------------------------------------------------------

namespace {

// The steps under the encoder's mutex; answers the error text, or none with
// the tensors and input size in `result`.
std::optional<std::string> encodeUnderLock(platform::LoadedModel& model, const core::ImageBuffer& image,
                                           SamImageEmbedding& result) {
  const platform::ModelDescription description = model.description();
  const platform::FeatureDescription* input = findFeature(description.inputs, "image");
  // An encoder whose input has another name still works: its first input is taken, and that
  // input's own name is what goes to predict further down.
  if (input == nullptr && !description.inputs.empty()) input = &description.inputs.front();
  if (input == nullptr || !input->imageConstraint) return std::string("SAM: image encoder's input isn't an image.");
  // fitPrompt scales the normalised points by this size, so it has to be the encoder's input size
  // and not the size of the image handed in.
  result.inputWidth = input->imageConstraint->pixelsWide;
  result.inputHeight = input->imageConstraint->pixelsHigh;
  std::optional<platform::SrgbImage> picture = makeSrgbImage(image);
  if (!picture) return std::string("SAM: could not build a CGImage from the input.");
  platform::ModelAnswer<platform::FeatureValue> feature = model.imageFeature(*picture, *input->imageConstraint);
  // Only imageFeature needs the picture, so it is released before the prediction runs and not held
  // through it.
  picture.reset();
  if (!feature.ok()) return "SAM: " + feature.errorDescription.value_or("could not build the encoder's input feature.");
  platform::NamedFeatures inputs;
  inputs.emplace_back(input->name, std::move(*feature.value));
  platform::ModelAnswer<platform::FeatureMap> prediction = model.predict(inputs);
  if (!prediction.ok()) return withDescription("SAM: image encoder prediction failed (", prediction.errorDescription);
  const platform::FeatureMap& outputs = *prediction.value;
  const auto embedding = outputs.find("image_embedding");
  const auto s0 = outputs.find("feats_s0");
  const auto s1 = outputs.find("feats_s1");
  if (embedding == outputs.end() || s0 == outputs.end() || s1 == outputs.end()) {
    return std::string(
        "SAM: image encoder did not produce the expected outputs (image_embedding/feats_s0/feats_s1).");
  }
  // Decodes the three outputs in turn. A failure midway leaves the earlier tensors filled, which
  // is why the returned error text, and not the tensors, tells whether the encoding is usable.
  for (const auto& [value, tensor] : {std::pair{&embedding->second, &result.imageEmbedding},
                                      std::pair{&s0->second, &result.featsS0}, std::pair{&s1->second, &result.featsS1}}) {
    if (value->kind != platform::FeatureKind::MultiArray || !copyMultiArrayAsHalf(value->array, *tensor)) {
      return std::string("SAM: could not decode the image encoder's outputs.");
    }
  }
  return std::nullopt;
}

}  // namespace

// Looks for a remembered encoding before loading anything, so a hit needs neither the model
// instance nor its mutex. On failure `ok` is false and `error` is set, but the tensors and input
// size may be partly filled, so callers have to test `ok` first.
SamImageEmbedding encodeSamImage(const std::string& encoderPath, const core::ImageBuffer& image, ComputeUnits units) {
  SamImageEmbedding result;
  if (encoderPath.empty()) {
    result.error = "SAM: no image-encoder model path given.";
    return result;
  }
  if (!isUsableVisionImage(image)) {
    result.error = "SAM: invalid input image.";
    return result;
  }
  // Both key parts are worked out before the list is locked, so other callers don't wait for the
  // hashing.
  const std::uint64_t imageHash = image.contentHash();
  const std::uint64_t fingerprint = modelFingerprint(encoderPath);
  {
    std::lock_guard<std::mutex> lock(encodingMutex());
    std::list<EncodingEntry>& entries = encodings();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->imageHash == imageHash && it->fingerprint == fingerprint && it->units == units) {
        // Marks the entry as most recently used by relinking its node at the end, without copying
        // the tensors. The return value is then copied while the lock is still held, so no other
        // call can remove the entry in between.
        entries.splice(entries.end(), entries, it);
        return entries.back().embedding;
      }
    }
  }

  std::string loadError;
  double prepareSeconds = 0.0;
  std::shared_ptr<ModelInstance> instance;
  try {
    instance = loadSamModelInstance(encoderPath, units, &loadError, &prepareSeconds);
  } catch (const platform::ModelException& exception) {
    result.error = "SAM: " + exception.reason().value_or("unknown exception loading encoder");
    return result;
  }
  if (!instance) {
    result.error = loadError.empty() ? std::string("SAM: image encoder unavailable.") : loadError;
    return result;
  }
  std::optional<std::string> failure;
  {
    // Serialises use of this one model. The encoding mutex isn't held here, so lookups by other
    // callers go on during a long prediction.
    std::lock_guard<std::mutex> lock(instance->mutex);
    try {
      failure = encodeUnderLock(*instance->model, image, result);
    } catch (const platform::ModelException& exception) {
      failure = "SAM: " + exception.reason().value_or("unknown exception during encoding");
    }
  }
  if (failure) {
    result.ok = false;
    result.error = std::move(*failure);
    result.prepareSeconds = 0.0;
    return result;
  }
  result.ok = true;
  result.prepareSeconds = prepareSeconds;
  {
    std::lock_guard<std::mutex> lock(encodingMutex());
    std::list<EncodingEntry>& entries = encodings();
    // Only successful encodings get this far, so a failed one is tried again on the next call.
    // Dropping the front before adding the new entry keeps the list at four at most, and the front
    // is the one unused for longest.
    if (entries.size() >= kRememberedEncodings) entries.pop_front();
    entries.push_back(EncodingEntry{imageHash, fingerprint, units, result});
  }
  return result;
}

// ---- prompt fitting -------------------------------------------------------------

bool SamTokenShapes::allows(std::int64_t count) const noexcept {
  // A list of counts decides alone: with counts {4, 8}, a count of 6 is refused although it lies
  // between minCount 4 and maxCount 8.
  if (!counts.empty()) return std::find(counts.begin(), counts.end(), count) != counts.end();
  return minCount <= count && count <= maxCount;
}

// Drops one point per round and measures crowding afresh each time, since a removal changes its
// neighbours' distances. Three included points of equal priority at x = 0, 0.1 and 0.5 on one row,
// thinned to two, lose the one at 0.1: it ties with the first and comes later. The survivors keep
// their order. A maxCount below 1 means no thinning.
std::vector<SamPoint> thinSamPoints(const std::vector<SamPoint>& points, int maxCount) {
  if (maxCount < 1 || static_cast<std::size_t>(maxCount) >= points.size()) return points;
  std::vector<bool> kept(points.size(), true);
  std::size_t keptCount = points.size();
  while (keptCount > static_cast<std::size_t>(maxCount)) {
    std::size_t foregroundKept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (kept[i] && points[i].label == 1) ++foregroundKept;
    }
    std::optional<std::size_t> drop;
    double dropDistance = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!kept[i]) continue;
      const SamPoint& p = points[i];
      // Box corners (labels 2 and 3) and the last included point are never dropped, so a prompt
      // that has an included point keeps at least one.
      if (p.label > 1 || (p.label == 1 && foregroundKept < 2)) continue;
      // Distances are squared and count only kept points with the same label. A point with no such
      // neighbour stays at 1e30, so among equal priorities it goes after the crowded ones.
      double nearest = 1e30;
      for (std::size_t j = 0; j < points.size(); ++j) {
        if (j == i || !kept[j] || points[j].label != p.label) continue;
        const double dx = static_cast<double>(p.x) - points[j].x;
        const double dy = static_cast<double>(p.y) - points[j].y;
        nearest = std::min(nearest, dx * dx + dy * dy);
      }
      // Lowest priority first, then the most crowded; the later on a tie.
      if (!drop || p.priority < points[*drop].priority ||
          (p.priority == points[*drop].priority && nearest <= dropDistance)) {
        drop = i;
        dropDistance = nearest;
      }
    }
    // Nothing left may be dropped, so the result can stay longer than maxCount: two box corners
    // and one included point remain three even for a maxCount of 1.
    if (!drop) break;
    kept[*drop] = false;
    --keptCount;
  }
  std::vector<SamPoint> result;
  result.reserve(keptCount);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (kept[i]) result.push_back(points[i]);
  }
  return result;
}

// Dimension 1 of the decoder's sparse input is its token count. Without that input or a usable
// constraint on it, the defaults remain and every count from 1 to 1048576 is allowed.
SamTokenShapes readSparseTokenShapes(const platform::ModelDescription& maskDecoder) {
  SamTokenShapes shapes;
  const platform::FeatureDescription* input = findFeature(maskDecoder.inputs, "sparse_embedding");
  if (input == nullptr) input = findFeature(maskDecoder.inputs, "sparse_embeddings");
  if (input == nullptr || !input->multiArrayConstraint) return shapes;
  const platform::MultiArrayConstraint& constraint = *input->multiArrayConstraint;
  if (constraint.shapeKind == platform::ShapeConstraintKind::Enumerated) {
    const std::vector<std::int64_t> counts = enumeratedCounts(constraint);
    if (!counts.empty()) {
      for (std::int64_t c : counts) shapes.counts.push_back(clampToInt32(c));
      // allows() ignores the two bounds once `counts` is filled, but fitPrompt still needs them to
      // choose between thinning and padding and to work out by how much.
      shapes.minCount = clampToInt32(*std::min_element(counts.begin(), counts.end()));
      shapes.maxCount = clampToInt32(*std::max_element(counts.begin(), counts.end()));
    }
  } else if (constraint.shapeKind == platform::ShapeConstraintKind::Range && constraint.sizeRanges.size() >= 2) {
    shapes.minCount = clampToInt32(constraint.sizeRanges[1].start);
    shapes.maxCount = clampToInt32(rangeEnd(constraint.sizeRanges[1]));
  }
  return shapes;
}

// The most points the model accepts in dimension 1 of the named input, used by fitPrompt as its
// first cap. An unknown input or one without a constraint gives kAnyCount, which in practice means
// no thinning.
std::int32_t maxInputPointCount(const platform::ModelDescription& model, const std::string& inputName) {
  const platform::FeatureDescription* input = findFeature(model.inputs, inputName);
  if (input == nullptr || !input->multiArrayConstraint) return kAnyCount;
  const platform::MultiArrayConstraint& constraint = *input->multiArrayConstraint;
  if (constraint.shapeKind == platform::ShapeConstraintKind::Enumerated) {
    std::int64_t largest = 0;
    for (std::int64_t c : enumeratedCounts(constraint)) largest = std::max(largest, c);
    // Kept at 1 or more because thinSamPoints reads a cap below 1 as no cap at all.
    return std::max<std::int32_t>(clampToInt32(largest), 1);
  }
  if (constraint.shapeKind == platform::ShapeConstraintKind::Range && constraint.sizeRanges.size() >= 2) {
    return clampToInt32(rangeEnd(constraint.sizeRanges[1]));
  }
  return kAnyCount;
}

// ---- mask decoding ----------------------------------------------------------------

namespace {

struct PromptArrays {
  platform::MultiArray sparse;
  platform::MultiArray dense;
};

// Runs the prompt encoder until the decoder accepts its token count; answers
// the error text, or none with the accepted arrays in `accepted`.
std::optional<std::string> fitPrompt(platform::LoadedModel& promptEncoder, const platform::ModelDescription& decoder,
                                     const std::string& pointsName, std::vector<SamPoint> working,
                                     const SamImageEmbedding& embedding, PromptArrays& accepted) {
  // How many tokens the encoder makes from n points isn't assumed anywhere: each round runs it,
  // reads the count from the sparse output and corrects the list by the difference. Thinning to
  // the encoder's own limit comes first, so the first run already respects it.
  const SamTokenShapes tokens = readSparseTokenShapes(decoder);
  std::int64_t cap = maxInputPointCount(promptEncoder.description(), pointsName);
  working = thinSamPoints(working, static_cast<int>(cap));
  const std::string noFit = "SAM: no point list fit the mask decoder's allowed shapes.";
  for (int attempt = 0; attempt < kFittingAttempts; ++attempt) {
    const auto n = static_cast<std::int32_t>(working.size());
    std::vector<float> coordinates;
    std::vector<float> labels;
    coordinates.reserve(working.size() * 2);
    for (const SamPoint& p : working) {
      // Normalised positions become pixels of the encoder's input: x = 0.5 with an input width of
      // 1024 gives 512. Points outside the image are moved to its edge.
      coordinates.push_back(std::clamp(p.x, 0.0f, 1.0f) * static_cast<float>(embedding.inputWidth));
      coordinates.push_back(std::clamp(p.y, 0.0f, 1.0f) * static_cast<float>(embedding.inputHeight));
      labels.push_back(static_cast<float>(p.label));
    }
    std::optional<platform::MultiArray> pointsArray = halfArrayOf(coordinates, {1, n, 2});
    if (!pointsArray) return std::string("SAM: could not build the prompt encoder's points input.");
    std::optional<platform::MultiArray> labelsArray = halfArrayOf(labels, {1, n});
    if (!labelsArray) return std::string("SAM: could not build the prompt encoder's labels input.");
    platform::NamedFeatures inputs;
    inputs.emplace_back(pointsName, arrayFeature(std::move(*pointsArray)));
    inputs.emplace_back("labels", arrayFeature(std::move(*labelsArray)));
    platform::ModelAnswer<platform::FeatureMap> prediction = promptEncoder.predict(inputs);
    if (!prediction.ok()) {
      return withDescription("SAM: prompt encoder prediction failed (", prediction.errorDescription);
    }
    platform::FeatureMap& outputs = *prediction.value;
    const auto sparse = outputs.find("sparse_embeddings");
    const auto dense = outputs.find("dense_embeddings");
    if (sparse == outputs.end() || dense == outputs.end()) {
      return std::string(
          "SAM: prompt encoder did not produce the expected outputs (sparse_embeddings/dense_embeddings).");
    }
    if (sparse->second.kind != platform::FeatureKind::MultiArray ||
        dense->second.kind != platform::FeatureKind::MultiArray) {
      return std::string("SAM: prompt encoder outputs aren't multi-arrays.");
    }
    const std::vector<std::int64_t>& sparseShape = sparse->second.array.shape;
    const std::int64_t t = sparseShape.size() < 2 ? -1 : sparseShape[1];
    // A sparse output of rank below 2 has no token count to compare, so it is accepted as it is
    // and the decoder's own prediction settles whether it fits.
    if (sparseShape.size() < 2 || t < 0 || tokens.allows(t)) {
      accepted.sparse = std::move(sparse->second.array);
      accepted.dense = std::move(dense->second.array);
      return std::nullopt;
    }
    if (t > tokens.maxCount) {
      // Removes as many points as there are tokens too many. With 5 points, 6 tokens and a
      // maxCount of 4 the cap is 5 - 6 + 4 = 3. It never rises again, and it stays at 1 or more so
      // that thinSamPoints doesn't take it for no cap.
      cap = std::min<std::int64_t>(cap, std::max<std::int64_t>(1, n - t + tokens.maxCount));
      std::vector<SamPoint> thinned = thinSamPoints(working, static_cast<int>(cap));
      // If no point could be dropped, another run would see the same list and give the same count,
      // so the search ends here.
      if (thinned.size() >= working.size()) return noFit;
      working = std::move(thinned);
    } else if (t < tokens.minCount) {
      // Fills the shortfall with points labelled -1, the padding label: 3 tokens against a
      // minCount of 4 add one. The next round measures the result again.
      working.insert(working.end(), static_cast<std::size_t>(tokens.minCount - t), SamPoint{0.0f, 0.0f, -1, 0});
    }
  }
  return noFit;
}

// The decoder run under both mutexes; answers the error text, or none with
// the variants in `result`.
std::optional<std::string> decodeUnderLock(platform::LoadedModel& decoder, const platform::ModelDescription& description,
                                           const SamImageEmbedding& embedding, PromptArrays prompt,
                                           SamMaskResult& result) {
  std::vector<platform::MultiArray> tensors;
  // The embedding is only read, and each tensor is copied into a fresh array, so one encoding can
  // serve many prompts. The order here fixes which index each named input takes below.
  for (const SamHalfTensor* t : {&embedding.imageEmbedding, &embedding.featsS0, &embedding.featsS1}) {
    std::optional<platform::MultiArray> array =
        makeHalfMultiArray(t->values, std::vector<std::int32_t>(t->shape.begin(), t->shape.end()));
    if (!array) return std::string("SAM: could not rebuild the cached image-encoder tensors for the mask decoder.");
    tensors.push_back(std::move(*array));
  }
  // Decoders may name these inputs in the singular or the plural. The singular is tried first, as
  // in readSparseTokenShapes, so the shape that was checked belongs to the input that gets fed.
  const char* sparseName = findFeature(description.inputs, "sparse_embedding") ? "sparse_embedding" : "sparse_embeddings";
  const char* denseName = findFeature(description.inputs, "dense_embedding") ? "dense_embedding" : "dense_embeddings";
  platform::NamedFeatures inputs;
  inputs.emplace_back(sparseName, arrayFeature(std::move(prompt.sparse)));
  inputs.emplace_back(denseName, arrayFeature(std::move(prompt.dense)));
  inputs.emplace_back("image_embedding", arrayFeature(std::move(tensors[0])));
  inputs.emplace_back("feats_s0", arrayFeature(std::move(tensors[1])));
  inputs.emplace_back("feats_s1", arrayFeature(std::move(tensors[2])));
  platform::ModelAnswer<platform::FeatureMap> prediction = decoder.predict(inputs);
  if (!prediction.ok()) return withDescription("SAM: mask decoder prediction failed (", prediction.errorDescription);
  const platform::FeatureMap& outputs = *prediction.value;
  const auto masksValue = outputs.find("low_res_masks");
  const auto scoresValue = outputs.find("scores");
  if (masksValue == outputs.end() || scoresValue == outputs.end()) {
    return std::string("SAM: mask decoder did not produce the expected outputs (low_res_masks/scores).");
  }
  std::vector<float> masks;
  std::vector<std::int32_t> masksShape;
  std::vector<float> scores;
  std::vector<std::int32_t> scoresShape;
  if (masksValue->second.kind != platform::FeatureKind::MultiArray ||
      scoresValue->second.kind != platform::FeatureKind::MultiArray ||
      !readMultiArrayAsFloat(masksValue->second.array, masks, masksShape) ||
      !readMultiArrayAsFloat(scoresValue->second.array, scores, scoresShape)) {
    return std::string("SAM: could not decode the mask decoder's outputs.");
  }
  const std::size_t rank = masksShape.size();
  if (rank < 3) return std::string("SAM: mask decoder's own output shape wasn't the expected rank.");
  // Counted from the end, so leading dimensions don't matter: (1, 3, 256, 256) gives three masks
  // of 256 by 256. With a leading dimension above 1, only its first entry is used.
  const std::int32_t m = masksShape[rank - 3];
  const std::int32_t h = masksShape[rank - 2];
  const std::int32_t w = masksShape[rank - 1];
  if (m < 1 || h < 1 || w < 1) return std::string("SAM: mask decoder produced an empty mask.");
  result.width = w;
  result.height = h;
  const std::size_t plane = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // The result has room for three variants. With fewer masks the remaining ones keep empty
  // probabilities and a score of 0.
  for (std::size_t i = 0; i < std::min<std::size_t>(static_cast<std::size_t>(m), 3); ++i) {
    std::vector<float>& probabilities = result.variants[i].probabilities;
    probabilities.resize(plane);
    const float* logits = masks.data() + i * plane;
    // The logistic maps a logit of 0 to 0.5, so positive logits end up above one half and negative
    // ones below.
    for (std::size_t k = 0; k < plane; ++k) probabilities[k] = 1.0f / (1.0f + std::exp(-logits[k]));
    result.variants[i].score = scores.size() > i ? scores[i] : 0.0f;
  }
  return std::nullopt;
}

}  // namespace

SamMaskResult decodeSamMask(const SamImageEmbedding& embedding, const std::string& promptEncoderPath,
                            const std::string& maskDecoderPath, const std::vector<SamPoint>& points,
                            ComputeUnits units) {
  SamMaskResult result;
  if (!embedding.ok) {
    result.error = "SAM: image embedding unavailable.";
    return result;
  }
  if (points.empty()) {
    result.error = "SAM: no prompt points given.";
    return result;
  }
  if (promptEncoderPath.empty() || maskDecoderPath.empty()) {
    result.error = "SAM: prompt-encoder/mask-decoder model path missing.";
    return result;
  }
  std::string promptError;
  std::string decoderError;
  double promptSeconds = 0.0;
  double decoderSeconds = 0.0;
  std::shared_ptr<ModelInstance> promptEncoder;
  std::shared_ptr<ModelInstance> decoder;
  // Both models are loaded before either mutex is taken, so a slow load doesn't block other users
  // of a model that is ready.
  try {
    promptEncoder = loadSamModelInstance(promptEncoderPath, units, &promptError, &promptSeconds);
    decoder = loadSamModelInstance(maskDecoderPath, units, &decoderError, &decoderSeconds);
  } catch (const platform::ModelException& exception) {
    result.error = "SAM: " + exception.reason().value_or("unknown exception loading models");
    return result;
  }
  if (!promptEncoder) {
    result.error = promptError.empty() ? std::string("SAM: prompt encoder unavailable.") : promptError;
    return result;
  }
  if (!decoder) {
    result.error = decoderError.empty() ? std::string("SAM: mask decoder unavailable.") : decoderError;
    return result;
  }
  std::optional<std::string> failure;
  try {
    const platform::ModelDescription promptDescription = promptEncoder->model->description();
    std::string pointsName = "points";
    if (findFeature(promptDescription.inputs, "points") == nullptr && !promptDescription.inputs.empty()) {
      pointsName = promptDescription.inputs.front().name;
    }
    std::lock_guard<std::mutex> promptLock(promptEncoder->mutex);
    const platform::ModelDescription decoderDescription = decoder->model->description();
    PromptArrays prompt;
    failure = fitPrompt(*promptEncoder->model, decoderDescription, pointsName, points, embedding, prompt);
    if (!failure) {
      // Taken while the prompt encoder's mutex is still held. Code that needs both has to lock
      // them in this order, prompt encoder first, or two calls could wait for each other forever.
      std::lock_guard<std::mutex> decoderLock(decoder->mutex);
      failure = decodeUnderLock(*decoder->model, decoderDescription, embedding, std::move(prompt), result);
    }
  } catch (const platform::ModelException& exception) {
    failure = "SAM: " + exception.reason().value_or("unknown exception during prediction");
  }
  if (failure) {
    // Starts from a fresh result, because decodeUnderLock may already have set the size or some
    // variants before an exception. A failed call thus carries nothing but its error text.
    SamMaskResult failed;
    failed.error = std::move(*failure);
    return failed;
  }
  result.ok = true;
  result.prepareSeconds = promptSeconds + decoderSeconds;
  return result;
}

}  // namespace velto::vision
