#pragma once

// Dense optical flow and image registration between two images of one size.
// The flow comes as (dx, dy) per pixel of the inputs, in their pixels; the
// registration as a 3 × 3 matrix mapping a pixel position of the image to
// align onto the reference (origin top left, y down, homogeneous).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fresh_vector.h"
#include "core/image_buffer.h"
#include "vision/vision_request.h"

namespace velto::vision {

struct OpticalFlowResult {
  core::UninitVector<float> flow;  // width · height pairs (dx, dy), row-major
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t revision = 0;  // the one requested, 1 or 2
  bool ok = false;
  std::string error;
};

using Matrix3 = std::array<std::array<double, 3>, 3>;  // [row][column]

inline constexpr Matrix3 kIdentity3 = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};

struct RegistrationResult {
  Matrix3 matrix = kIdentity3;
  bool ok = false;
  bool valid = false;  // set together with ok
  std::string error;
};

// The flow from `before` to `after`. accuracy 0 to 3 (low … very high) is
// passed on, larger values keep the service's default; revision 1 when
// useRevision1, else 2. With maxSide ≥ 1 and a longer side above it, the
// flow is computed at opticalFlowComputeSize and brought back to full size
// by resampleFlowField.
// The resampling runs its rows on `parallel` when given (after the Vision
// lock is released).
OpticalFlowResult computeOpticalFlow(const core::ImageBuffer& before, const core::ImageBuffer& after,
                                     std::uint32_t accuracy, bool useRevision1, int maxSide,
                                     const core::ParallelForFn& parallel = {});

// How `moving` maps onto `reference`: a translation, or (homographic) a
// homography computed after a translational pre-alignment.
RegistrationResult registerImages(const core::ImageBuffer& reference, const core::ImageBuffer& moving,
                                  bool homographic);

// The size the flow is computed at: the image size, or with maxSide ≥ 1 and
// max(width, height) > maxSide both sides scaled by maxSide / longer side,
// rounded half away from zero and raised to at least 8.
std::pair<int, int> opticalFlowComputeSize(int width, int height, int maxSide) noexcept;

// The picture brought to width × height by area averaging (each target pixel
// the mean of the source area it covers). None when a size is below 1.
std::optional<platform::SrgbImage> scaleSrgbImage(const platform::SrgbImage& image, int width, int height);

// The picture moved by dx to the right and dy down on a mid-grey canvas of
// its own size.
platform::SrgbImage shiftSrgbImage(const platform::SrgbImage& image, int dx, int dy);

// A two-component float plane ('2C0f') as fw × fh pairs. False for a buffer
// without bytes, of another format, of a size below 1 or with rows that do
// not fit its bytes.
bool readFlowPixelBuffer(const platform::VisionPixelBuffer& buffer, std::vector<float>& field, int& fieldWidth,
                         int& fieldHeight);

// A flow field of fw × fh brought to width × height by bilinear sampling at
// pixel centres (positions clamped to the field), dx scaled by width / fw and
// dy by height / fh; a non-finite component becomes 0. Rows are spread over
// `parallel` when given (none: the calling thread).
//
// Samples is std::vector<float> or, for a caller that takes the result's
// samples as they are, core::UninitVector<float>: the same values without
// the zeros a std::vector writes into all of it first.
template <typename Samples = std::vector<float>>
Samples resampleFlowField(const std::vector<float>& field, int fieldWidth, int fieldHeight, int width, int height,
                          const core::ParallelForFn& parallel = {});

extern template std::vector<float> resampleFlowField(const std::vector<float>&, int, int, int, int,
                                                     const core::ParallelForFn&);
extern template core::UninitVector<float> resampleFlowField(const std::vector<float>&, int, int, int, int,
                                                            const core::ParallelForFn&);

// F · M · F with F = [[1, 0, 0], [0, −1, h], [0, 0, 1]]: a transform in y-up
// coordinates as the same transform with y down, for an image of height h.
Matrix3 flipMatrixY(const Matrix3& m, double height) noexcept;
Matrix3 multiply3x3(const Matrix3& a, const Matrix3& b) noexcept;

}  // namespace velto::vision
