#pragma once

// The parameters of the ACES output node folded into what its per-pixel work
// needs: one matrix into the tone curve's space (exposure included), one out
// of it onto the display primaries, the output encoding and the clamp flag.

#include <cstdint>

#include "core/color/color_math.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

struct AcesOutputParams {
  Matrix3 inputMatrix;   // working linear RGB · 2^exposure into the tone-curve space
  Matrix3 outputMatrix;  // tone-curve space to linear RGB of the display primaries
  std::uint32_t encoding = 0;  // 0 linear, 1 sRGB curve, 2 PQ; anything else renders as linear
  bool clampOutput = true;
};

// The fitted rendering's matrix into its tone-curve space and the one out of it.
inline constexpr Matrix3 kAcesFitInput = {0.59719, 0.35458, 0.04823, 0.07600, 0.90834,
                                          0.01566, 0.02840, 0.13383, 0.83777};
inline constexpr Matrix3 kAcesFitOutput = {1.60475, -0.53108, -0.07367, -0.10208, 1.10813,
                                           -0.00605, -0.00327, -0.07276, 1.07602};

// Reads "inputSpace", "display", "encoding", "exposure" and "clampOutput" in
// that order. A value of another alternative than the parameter's kind throws.
// Clamps nothing: an unknown input space means ACEScg, an unknown display
// Rec.709, and the encoding is kept as read.
AcesOutputParams readAcesOutputParams(runtime::EvalContext const& ctx);

}  // namespace velto::nodes::detail
