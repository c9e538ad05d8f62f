#pragma once

// The features behind the image similarity node: an image as a dense colour
// buffer in the sRGB view, reduced to three 64-bit perceptual hashes and a
// 24-bin colour histogram, and the two ways of comparing them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail {

// 120 bytes, plain: the node keeps records of earlier images between runs.
struct SimilarFeatures {
  std::uint64_t luminanceHash = 0;   // DCT hash of the luminance plane; the published hash
  std::uint64_t comparisonHash = 0;  // the luminance hash, or the colour planes' when colour counts
  std::uint64_t differenceHash = 0;
  float histogram[24] = {};  // R' bins 0-7, G' 8-15, B' 16-23; each channel sums to 1
};

// R', G', B' of every pixel, row-major, not clamped; a channel the image lacks
// reads 0. Tiles are encoded in parallel.
std::vector<float> similarExtractColor(core::ComputeContext& ctx, const core::ImageBuffer& image);

// The feature record of a dense colour buffer of width x height pixels. An
// image without pixels has all-zero hashes and histogram. ctx runs the pixel
// passes and the area reductions in parallel; the result does not depend on it.
SimilarFeatures similarComputeFeatures(core::ComputeContext& ctx, const std::vector<float>& rgb, int width, int height,
                                       bool ignoreColor);

// The feature record of an image read from its tiles: similarComputeFeatures
// of similarExtractColor's buffer, bit for bit. With ignoreColor nothing reads
// the colour buffer past the luminance plane and the histogram, so both are
// made straight from the encoded tile rows instead, and the buffer is never
// made.
SimilarFeatures similarImageFeatures(core::ComputeContext& ctx, const core::ImageBuffer& image, bool ignoreColor);

// The DCT hash of a dense image of 1 or 3 interleaved channels (at least one
// pixel): per channel, bit 8v + u of the 8 x 8 low frequencies of a 32 x 32
// reduction is set when the coefficient reaches the median of the 63 beside
// the DC term; the channel hashes are combined by XOR.
std::uint64_t similarDctHash(core::ComputeContext& ctx, const std::vector<float>& pixels, int width, int height,
                             int channels);

// Sum of the bin-wise minima of two 24-bin histograms, divided by 3.
double similarHistogramIntersection(const float* a, const float* b);

// 1 minus the Hamming distance of two hashes over 64.
double similarHashSimilarity(std::uint64_t a, std::uint64_t b);

// The hash as exactly 16 lowercase hexadecimal digits, most significant first.
std::string similarHashText(std::uint64_t hash);

}  // namespace velto::nodes::detail
