#pragma once

// The colour checker's fit: white-balance gains on the grey patches, a 3x3
// matrix by weighted least squares, optionally a power curve on the greys or
// a smooth correction in OKLab through the patches' remaining errors; how the
// fitted transform moves one colour or a tile row, and how a corrected patch
// is scored against its target.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/color/color_pairs.h"
#include "core/color/color_space.h"
#include "nodes/grading/color_chart.h"

namespace velto::nodes::detail {

struct CalibrationOptions {
  bool whiteBalance = true;
  long long fitMode = 0;  // 0 matrix, 1 white balance only, 2 matrix + curve, 3 matrix + fine correction
  bool preserveWhite = true;
  double fineRange = 0.25;
  double fineSmoothing = 0.02;
};

// Every patch of a chart can be a centre of the fine correction: 32 x 32.
inline constexpr std::size_t kMaxChartCentres = 1024;

// The OKLab converter of the fine correction (Rec.709 primaries).
ColorSpaceConverter makeChartOklabConverter();

struct ColorCalibration {
  std::array<double, 3> gains{1.0, 1.0, 1.0};
  std::array<double, 9> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row k gives output channel k
  double exponent = 1.0;    // applied to the matrix output; 1: no curve
  double curveGamma = 1.0;  // the matrix text's gamma: 1 / exponent
  ColorPairWarp warp{{}, {}};
  ColorSpaceConverter oklab = makeChartOklabConverter();

  bool hasWarp() const { return !warp.centres.empty() && warp.strength != 0.0f; }
};

// The fit; no value, with the bilingual message in `error`, when fewer than 8
// patches are usable for a matrix or its normal system is degenerate. A patch
// is usable when its sample is not clipped and it is not excluded. targets
// and excluded have one entry per sample.
std::optional<ColorCalibration> fitColorCalibration(const std::vector<PatchSample>& samples,
                                                    const std::vector<std::array<double, 3>>& targets,
                                                    const std::vector<bool>& excluded,
                                                    const std::vector<std::int32_t>& neutralIndices,
                                                    const CalibrationOptions& options, std::string& error);

// The fitted transform of one linear RGB colour; nothing is clamped.
std::array<double, 3> applyCalibration(const ColorCalibration& calibration, const std::array<double, 3>& rgb);

// The transform over one tile row of `columns` pixels with `channels` (1 to
// 4) interleaved samples: channels 1 and 2 read 0 where the image lacks them
// and are written only where it has them; alpha is copied. Equal, value for
// value, to applyCalibration of each pixel narrowed to float.
void applyCalibrationRow(const ColorCalibration& calibration, const float* in, float* out, int columns,
                         int channels);

// CIE Lab with a D65 white of a linear Rec.709 colour, in single precision.
std::array<float, 3> linearRgbToLabD65(const std::array<float, 3>& rgb);

struct PatchError {
  double deltaE76 = 0.0;
  double deltaE2000 = 0.0;
};

// The differences of a corrected patch colour from its target, both scored
// in Lab (D65).
PatchError scorePatch(const std::array<double, 3>& corrected, const std::array<double, 3>& target);

}  // namespace velto::nodes::detail
