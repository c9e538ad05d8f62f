/*
 * Turns the node's settings into two matrices, an encoding number and a clamp flag; the CPU and
 * GPU paths both start from this result, so a change here reaches both.
 */
#include "nodes/grading/aces_output_params.h"

#include <cmath>
#include <variant>

#include "core/color/color_space.h"

namespace velto::nodes::detail {

namespace {

// Rows of the working-gamut table.
constexpr std::uint32_t kGamutRec709 = 0;
constexpr std::uint32_t kGamutAp1 = 1;
constexpr std::uint32_t kGamutAp0 = 3;
constexpr std::uint32_t kGamutRec2020 = 4;
constexpr std::uint32_t kGamutDisplayP3 = 5;

Primaries const& inputPrimaries(long long inputSpace) {
  switch (inputSpace) {
    case 1: return gamutPrimaries(kGamutRec709);
    case 2: return gamutPrimaries(kGamutAp0);
    default: return gamutPrimaries(kGamutAp1);
  }
}

Primaries const& displayPrimaries(long long display) {
  switch (display) {
    case 1: return gamutPrimaries(kGamutDisplayP3);
    case 2: return gamutPrimaries(kGamutRec2020);
    default: return gamutPrimaries(kGamutRec709);
  }
}

}  // namespace

AcesOutputParams readAcesOutputParams(runtime::EvalContext const& ctx) {
  long long const inputSpace = std::get<long long>(ctx.param("inputSpace"));
  long long const display = std::get<long long>(ctx.param("display"));
  long long const encoding = std::get<long long>(ctx.param("encoding"));
  double const exposure = std::get<double>(ctx.param("exposure"));
  bool const clampOutput = std::get<bool>(ctx.param("clampOutput"));

  AcesOutputParams p;
  Primaries const& rec709 = gamutPrimaries(kGamutRec709);
  Matrix3 const toRec709 = gamutConversionMatrix(inputPrimaries(inputSpace), rec709);
  double const gain = std::exp2(exposure);
  // The right-hand factor acts on the pixel first: working RGB goes to linear Rec.709, then
  // through the fit's input matrix.
  p.inputMatrix = multiply3x3(kAcesFitInput, toRec709);
  // Scaling all nine entries equals scaling the pixel beforehand: exposure 1 gives gain 2. It has
  // to happen ahead of the tone curve, which is not linear.
  for (double& v : p.inputMatrix) v *= gain;
  p.outputMatrix = multiply3x3(gamutConversionMatrix(rec709, displayPrimaries(display)), kAcesFitOutput);
  // Negative values wrap instead of failing: -1 becomes 4294967295, which matches no encoding case
  // and so renders as linear.
  p.encoding = static_cast<std::uint32_t>(static_cast<unsigned long long>(encoding));
  p.clampOutput = clampOutput;
  return p;
}

}  // namespace velto::nodes::detail
