#pragma once

// The frame every Vision wrapper shares: the input check, the one
// process-wide Vision lock, the 8-bit sRGB picture the service reads, and how
// each outcome (answer, failure, the service's exception, "unavailable")
// becomes a result record of payload, `ok` and `error`. Also the pure helpers
// the wrappers and their callers use on the answers: bilinear resampling of a
// plane, the clamp to [0, 1] and the one-decimal number text.
//
// Lock order: a cache's own mutex (faces and the other result caches) is
// always taken before the Vision lock, never after it. Resampling and the
// building of output images run after the lock is released.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "platform/vision_backend.h"

namespace velto::vision {

inline constexpr std::string_view kInvalidInputText = "Vision: invalid input image.";
inline constexpr std::string_view kNoSrgbImageText = "Vision: could not build a CGImage from the input.";
inline constexpr std::string_view kNotAvailableText = "Vision: not available on this system.";
inline constexpr std::string_view kSizeMismatchText = "Vision: both images must have the same size.";

// A position normalised to the image (0 to 1), origin at the top left, y
// growing downwards.
struct Point2f {
  float x = 0.0f;
  float y = 0.0f;
};

// The lock every Vision request of the process runs under.
std::mutex& visionMutex();

// What every wrapper accepts: width and height at least 1, 1 to 4 channels,
// at least one tile.
bool isUsableVisionImage(const core::ImageBuffer& image) noexcept;

// The byte one sample becomes: clamped to [0, 1], sRGB-encoded in single
// precision (12.92 v up to 0.0031308, else a fused 1.055 v^(1/2.4f) − 0.055),
// clamped again, times 255, rounded with halves away from zero; NaN gives 0.
std::uint8_t srgbByte(float sample) noexcept;

// The picture the service reads: R, G, B from channels 0, 0, 0 (one
// channel), 0, 1, 0 (two) or 0, 1, 2 (three or four), each through srgbByte,
// and 255 as the fourth byte. None when width or height is below 1, or when
// the byte count cannot be addressed.
std::optional<platform::SrgbImage> makeSrgbImage(const core::ImageBuffer& image);
// The same picture with the rows of each tile row spread over `parallel`
// (none: the calling thread), for callers that hold a parallel loop: the
// model runners, and requests run with one. The loop's caller takes ranges
// itself and waits on no other work, so holding the Vision lock through it
// keeps no request waiting for another.
std::optional<platform::SrgbImage> makeSrgbImage(const core::ImageBuffer& image, const core::ParallelForFn& parallel);

// A row-major plane of srcWidth × srcHeight values brought to dstWidth ×
// dstHeight by bilinear interpolation on grids whose corners coincide (a
// target one pixel high or wide samples row or column 0). Equal sizes copy;
// a size below 1 on either side gives dstWidth × dstHeight zeros (none when
// the target is empty). `src` holds at least srcWidth × srcHeight values.
std::vector<float> resampleBilinear(const std::vector<float>& src, int srcWidth, int srcHeight, int dstWidth,
                                    int dstHeight);

// min(v, 1), then max(that, 0), with the other operand winning over a NaN:
// NaN gives 1.
inline float clamp01(float v) noexcept {
  const float upper = v < 1.0f ? v : 1.0f;
  return upper > 0.0f ? upper : 0.0f;
}

// "Vision: " and the service's description when the failure carried one,
// else `fallback`; "unavailable" gives kNotAvailableText.
std::string answerErrorText(const platform::VisionAnswer& answer, std::string_view fallback);
// "Vision: " and the exception's reason, or "Vision: unknown exception".
std::string exceptionErrorText(const platform::VisionException& exception);

// Runs one request: checks the input (kInvalidInputText, no lock taken),
// takes the Vision lock, builds the picture (kNoSrgbImageText; its rows
// spread over `parallel` when given) and calls body(backend, picture, result)
// under the lock. A VisionException from the
// body resets the record to its default and sets the exception's text, with
// the lock already released; any other exception leaves, lock released.
template <class Result, class Body>
Result runVisionRequest(const core::ImageBuffer& image, Body&& body, const core::ParallelForFn& parallel = {}) {
  Result result{};
  if (!isUsableVisionImage(image)) {
    result.error = kInvalidInputText;
    return result;
  }
  try {
    std::lock_guard<std::mutex> lock(visionMutex());
    std::optional<platform::SrgbImage> picture = makeSrgbImage(image, parallel);
    if (!picture) {
      result.error = kNoSrgbImageText;
      return result;
    }
    const std::shared_ptr<platform::VisionBackend> backend = platform::visionBackend();
    body(*backend, static_cast<const platform::SrgbImage&>(*picture), result);
  } catch (const platform::VisionException& exception) {
    result = Result{};
    result.error = exceptionErrorText(exception);
  }
  return result;
}

// The frame of a request on two images of one size: both checked
// (kInvalidInputText) and compared (kSizeMismatchText) without the lock, then
// both pictures built under it, the first first, and body(backend, first,
// second, result) called; exceptions as in runVisionRequest.
template <class Result, class Body>
Result runVisionPairRequest(const core::ImageBuffer& first, const core::ImageBuffer& second, Body&& body) {
  Result result{};
  if (!isUsableVisionImage(first) || !isUsableVisionImage(second)) {
    result.error = kInvalidInputText;
    return result;
  }
  if (first.desc.width != second.desc.width || first.desc.height != second.desc.height) {
    result.error = kSizeMismatchText;
    return result;
  }
  try {
    std::lock_guard<std::mutex> lock(visionMutex());
    std::optional<platform::SrgbImage> a = makeSrgbImage(first);
    std::optional<platform::SrgbImage> b = a ? makeSrgbImage(second) : std::nullopt;
    if (!a || !b) {
      result.error = kNoSrgbImageText;
      return result;
    }
    const std::shared_ptr<platform::VisionBackend> backend = platform::visionBackend();
    body(*backend, *a, *b, result);
  } catch (const platform::VisionException& exception) {
    result = Result{};
    result.error = exceptionErrorText(exception);
  }
  return result;
}

// How a wrapper reads the values of a pixel buffer.
enum class PlaneReading : std::uint8_t {
  Bytes,                  // every format as bytes divided by 255
  ClampedFloatsOrBytes,   // 'L00f' floats through clamp01, any other format as bytes / 255
  FloatsOrBytes,          // 'L00f' floats as stored, 'L008' bytes / 255, any other format refused
};

// A row-major plane of width × height floats read from a pixel buffer, rows
// bytesPerRow apart. None for a buffer without bytes, of zero size, with rows
// shorter than its width needs or fewer bytes than its rows need, or of a
// refused format.
std::optional<std::vector<float>> readPixelPlane(const platform::VisionPixelBuffer& buffer, PlaneReading reading);

// A new four-channel image of width × height from `pool` holding
// (clamp01(v), clamp01(v), clamp01(v), 1) for every plane value v; the plane
// is first brought to that size from planeWidth × planeHeight (copied when
// equal, else resampleBilinear).
core::ImageBuffer maskImageFromPlane(const std::vector<float>& plane, int planeWidth, int planeHeight, int width,
                                     int height, core::BufferPool& pool);

}  // namespace velto::vision

namespace velto::nodes::detail {

// The value in fixed notation with one digit after the point, as a stream
// set to fixed precision 1 writes it in the classic locale: 2.0 for 2, 12.3
// for 12.34, -0.5 for -0.5. For the "model prepared" notes of the AI nodes.
std::string formatOneDecimal(double value);

}  // namespace velto::nodes::detail
