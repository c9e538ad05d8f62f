#pragma once

// The registration node's pieces: the 3 × 3 inverse, the transform as text
// on normalised coordinates, and the warp of the floating image into the
// reference frame.

#include <array>
#include <string>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "vision/motion.h"

namespace velto::nodes::detail {

// Adjugate over determinant; the zero matrix when |det| ≤ 1e-15.
vision::Matrix3 invert3x3(const vision::Matrix3& m) noexcept;

// Q = S⁻¹ · M · S with S = diag(W, H, 1), each entry as "%.6g" prints it in
// the classic locale (a negative zero as 0), blanks between the entries of a
// row, line feeds between rows.
std::string normalisedMatrixText(const vision::Matrix3& m, double width, double height);

// The output pixel (x, y) (no half-pixel offset) sampled from `source` at
// inverse · (x, y, 1): four bilinear taps weighted by alpha; a tap outside
// the image is clamped to the edge with repeatEdge, else skipped. A position
// that is not finite gives no tap at all: (0, 0, 0, 0).
std::array<float, 4> warpSample(const core::ImageBuffer& source, const vision::Matrix3& inverse, int x, int y,
                                bool repeatEdge) noexcept;

// A four-channel image of the source's size filled with warpSample, tile by
// tile on the context's workers.
core::ImageBuffer warpImage(runtime::EvalContext& ctx, const core::ImageBuffer& source, const vision::Matrix3& inverse,
                            bool repeatEdge);

}  // namespace velto::nodes::detail
