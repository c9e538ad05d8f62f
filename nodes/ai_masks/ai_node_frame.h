#pragma once

// What the AI mask nodes share: the cache salt (package fingerprints mixed
// with the model availability generation), the two mappings of the
// "computeUnits" option, the bilingual "model prepared" note, and the plane
// procedures several nodes run on model outputs: the corner-aligned bilinear
// resize to the image size, writing a grey plane into a four-channel image,
// the luminance guide and the grey guided filter with its clamped box mean.
//
// Planes are dense row-major float vectors, sample (x, y) at y × width + x.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"
#include "vision/model_cache.h"

namespace velto::nodes::detail {

// F itself for generation 0, otherwise ((F ^ offset) × prime ^ g) × prime
// with the 64-bit FNV-1a offset basis and prime (wrapping).
std::uint64_t mixModelGeneration(std::uint64_t fingerprint, std::uint64_t generation) noexcept;
// The mix with the process-wide generation, read once (acquire).
std::uint64_t aiNodeSalt(std::uint64_t fingerprint) noexcept;
// The fingerprint of a package path; 0 for an empty path.
std::uint64_t packageFingerprint(const std::string& path);

// The hair node's fingerprint of its packages' fingerprints (S for the SAM
// set): ((selfie × G + S) × G + fineEdge) × G + matting, G = 0x9e3779b97f4a7c15,
// wrapping.
std::uint64_t hairChainFingerprint(std::uint64_t selfie, std::uint64_t sam, std::uint64_t fineEdge,
                                   std::uint64_t matting) noexcept;
// The skin node's salt: faceParsing + hairSalt × G (the hair salt already
// mixed with the generation).
std::uint64_t skinNodeSalt(std::uint64_t faceParsing, std::uint64_t hairSalt) noexcept;

// Mapping A (depth, class mask): 1 CPU and GPU, 2 CPU only, anything else all.
vision::ComputeUnits computeUnitsA(long long option) noexcept;
// Mapping B (click mask, matte mask, hair chain): 2 CPU only, anything else
// CPU and GPU; no option allows every unit.
vision::ComputeUnits computeUnitsB(long long option) noexcept;

// "<prefix><seconds with one decimal> s)." in the message language.
std::string modelPreparedMessage(std::string_view dePrefix, std::string_view enPrefix, double seconds);

// The "computeUnits" parameter every AI node ends its list with.
runtime::ParamSpec computeUnitsParam();

// The four-channel description of a grey output of width × height.
core::ImageDesc greyImageDesc(int width, int height);

// A width × height plane resampled bilinearly from src with the first and last
// samples of each axis on the first and last outputs. A copy when the sizes
// match; all `fill` when a size is below 1 or src holds fewer than
// srcWidth × srcHeight values.
std::vector<float> resizePlaneCornerAligned(const std::vector<float>& src, int srcWidth, int srcHeight, int width,
                                            int height, float fill);

// Writes (v, v, v, 1) into every pixel of a fresh four-channel image (made by
// the caller from the pool) from the plane of its width × height, tile by
// tile on the context's workers; values are written as they are.
void writeGreyImage(runtime::EvalContext& ctx, core::ImageBuffer& image, const std::vector<float>& plane);

// Luminance of every pixel (channel 0 for fewer than three channels), zeros
// for an image without pixels.
std::vector<float> luminanceGuidePlane(const core::ImageBuffer& image);

// Grey guided filter of `plane` steered by `guide` (both width × height) with
// box radius `radius` and regularisation 0.01; the result is not clamped.
std::vector<float> guidedFilterPlane(const std::vector<float>& plane, const std::vector<float>& guide, int width,
                                     int height, int radius);
// The same, its box means on the context's workers; the same values.
std::vector<float> guidedFilterPlane(runtime::EvalContext& ctx, const std::vector<float>& plane,
                                     const std::vector<float>& guide, int width, int height, int radius);

// Mean over the (2r + 1)² window with edge samples repeated: a horizontal
// running sum into a temporary plane, then a vertical one, sums in double.
std::vector<float> boxMeanClamped(const std::vector<float>& src, int width, int height, int radius);
// The same, strips of columns on the context's workers; the same values.
std::vector<float> boxMeanClamped(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                                  int radius);

// Limits every value to [0, 1] (NaN becomes 0).
void clampPlane01(std::vector<float>& plane);

// Round half away from zero of a finite value, limited to ±limit; 0 for NaN.
int roundedPixels(double value, int limit = 1 << 20) noexcept;

}  // namespace velto::nodes::detail
