#pragma once

// The CLIP B/32 encoders of the image-text match: an image (its centred
// square, or the whole image squeezed to a square) and free-form texts each
// become a vector of 512 floats of Euclidean length 1, so the dot product of
// an image vector and a text vector is their cosine similarity. Both models
// share one family cache ("clip-"); the text model carries the tokenizer's
// merge list, built once per loaded text model.

#include <functional>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "vision/model_cache.h"
#include "vision/srgb_resample.h"

namespace velto::vision {

inline constexpr int kClipImageSize = 224;
inline constexpr int kClipEmbeddingSize = 512;

struct ClipEmbeddingResult {
  std::vector<std::vector<float>> embeddings;  // one per encoded input, in input order
  bool ok = false;
  bool cancelled = false;
  std::string error;
  double prepareSeconds = 0.0;
};

// `fit` 0 encodes the centred square crop, any other value the whole image.
// On success exactly one vector. An empty `isCancelled` never cancels.
ClipEmbeddingResult clipImageEmbedding(const core::ImageBuffer& image, const std::string& modelPath,
                                       ComputeUnits computeUnits, int fit, const std::function<bool()>& isCancelled);

// One vector per text, in order; an empty list succeeds with none. The first
// failure or cancellation stops the list and keeps the vectors before it.
ClipEmbeddingResult clipTextEmbedding(const std::vector<std::string>& texts, const std::string& modelPath,
                                      ComputeUnits computeUnits, const std::function<bool()>& isCancelled);

// The 224 taps of one axis over [start, start + length) of a source of
// `sourceLength` samples.
std::vector<ResampleWeights> buildClipResampleWeights(int sourceLength, double start, double length);

// Scales [begin, end) to length 1; false (nothing changed) for an empty
// range, a value that is not finite, or all values 0.
bool normalizeEmbedding(float* begin, float* end);

}  // namespace velto::vision
