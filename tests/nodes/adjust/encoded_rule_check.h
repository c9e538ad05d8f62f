#pragma once

// The adjustments that work on sRGB-encoded colour checked against their rule
// on each pixel alone: the pixel's samples encoded one by one, the rule on the
// encoded red, green and blue (a channel the image lacks as 0), the colour
// decoded one by one and alpha as it came.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "core/image_buffer.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {

// Samples that reach the edges of these rules: NaN, both infinities, −0,
// subnormals, values past float's range once squared or summed, values
// either side of 1e−6, out-of-range colours and alpha 0, NaN and −0. Every
// third row holds near-greys, colours a few millionths apart.
inline float encodedRuleSample(int x, int y, int c) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  static const float kSpecial[] = {nan,    -nan,    inf,   -inf,    -0.0f, 0.0f,  1e-40f,  -1e-40f, 1e-7f,
                                   1.2e-6f, 1e-6f,  0.5f,  1.0f,    2.0f,  -0.25f, 3.0e38f, -3.0e38f, 1e20f,
                                   -1e20f,  1e-30f, 0.2f,  0.73f,   4.0f};
  constexpr int kSpecials = sizeof kSpecial / sizeof kSpecial[0];
  if (y % 3 == 2 && c < 3) {
    return 0.2f + 0.6f * testing::hashedUnit(x, y, 0, 5) + 4e-6f * testing::hashedUnit(x, y, c, 6);
  }
  if (testing::hashedUnit(x, y, c, 3) < 0.3f) {
    return kSpecial[static_cast<int>(testing::hashedUnit(x, y, c, 4) * kSpecials) % kSpecials];
  }
  return -0.3f + 1.6f * testing::hashedUnit(x, y, c, 2);
}

// The index of the first sample of `out` that differs from the rule on each
// pixel of `src` alone (two NaNs alike), or the sample count when none does.
inline std::size_t firstDifferenceFromEncodedRule(const core::ImageBuffer& src, const core::ImageBuffer& out,
                                                  const std::function<void(float& r, float& g, float& b)>& rule) {
  const int channels = src.desc.channels;
  std::vector<float> got;
  std::vector<float> expected;
  for (int y = 0; y < src.desc.height; ++y) {
    for (int x = 0; x < src.desc.width; ++x) {
      float rgb[3] = {0.0f, 0.0f, 0.0f};
      for (int c = 0; c < std::min(channels, 3); ++c) rgb[c] = encodeSrgbMirrored(src.pixel(x, y, c));
      rule(rgb[0], rgb[1], rgb[2]);
      for (int c = 0; c < channels; ++c) {
        got.push_back(out.pixel(x, y, c));
        expected.push_back(c < 3 ? decodeSrgbMirrored(rgb[c]) : src.pixel(x, y, c));
      }
    }
  }
  return testing::firstDifferentSample(got, expected);
}

}  // namespace velto::nodes::detail
