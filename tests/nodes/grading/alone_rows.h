#pragma once

// The grading nodes that convert a tile row's colours together are checked
// against each pixel alone in its row: the same pixels laid out in rows and
// in an image one pixel wide, whose every row is a single colour.

#include <cstddef>
#include <limits>
#include <vector>

#include "core/image_buffer.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"

namespace velto::nodes::detail {

// Two rows of 300 pixels: a tile and 44 more, off the eight-colour groups.
inline constexpr int kAloneRowWidth = 300;
inline constexpr int kAloneRows = 2;

// Sample c of pixel i (counted row after row): ordinary and out-of-gamut
// colours, greys, and colours holding NaN, infinities, -0 and subnormals;
// alpha 0 on every fifth pixel.
inline float aloneRowSample(int i, int c) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  static const float specials[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, -0.0f, 0.0f,
                                   1e-41f, -1e-41f, 1.0f, 2.5f, -0.3f};
  constexpr std::size_t kSpecials = sizeof specials / sizeof specials[0];
  if (c == 3) return i % 5 == 0 ? 0.0f : 0.5f;
  if (i % 4 == 1) return specials[static_cast<std::size_t>(i / 4 + c * 3) % kSpecials];
  if (i % 4 == 2) return 0.25f + 0.5f * testing::hashedUnit(i, 0, 0, 5);  // a grey
  return -0.2f + 1.5f * testing::hashedUnit(i, 0, c, 9);
}

// The samples of `rows` (width x height) into `got` and those of the same
// pixels in `alone` (1 x width * height, row after row) into `expected`, in
// the same order.
inline void rowAndAloneSamples(const core::ImageBuffer& rows, const core::ImageBuffer& alone, std::vector<float>& got,
                               std::vector<float>& expected) {
  const int width = rows.desc.width;
  for (int y = 0; y < rows.desc.height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < rows.desc.channels; ++c) {
        got.push_back(rows.pixel(x, y, c));
        expected.push_back(alone.pixel(0, y * width + x, c));
      }
    }
  }
}

// Where the samples of `rows` first differ from those of the same pixels in
// `alone` (testing::firstDifferentSample), out of how many.
struct AloneComparison {
  std::size_t firstDifferent;
  std::size_t samples;
};

inline AloneComparison compareWithAlone(const core::ImageBuffer& rows, const core::ImageBuffer& alone) {
  std::vector<float> got;
  std::vector<float> expected;
  rowAndAloneSamples(rows, alone, got, expected);
  return {testing::firstDifferentSample(got, expected), expected.size()};
}

}  // namespace velto::nodes::detail
