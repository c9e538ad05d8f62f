// The stitch and halves nodes loaded from a patch and run through the C API
// on an 8-bit host image fed to their image inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/nodes/transform/patch_runner.h"

namespace velto::testing {
namespace {

TEST(StackPatch, StitchOfOneShotReturnsIt) {
  PatchRunner runner;
  const std::vector<std::uint8_t> pixels = generatedHostPixels(300, 260, 4, 5);
  const PatchOutcome out = runner.runNode("velto.stack.stitch", intEntry("blend", 2), pixels, 300, 260, 4);
  ASSERT_EQ(out.code, 0) << out.error;
  EXPECT_EQ(out.width, 300);
  EXPECT_EQ(out.height, 260);
  EXPECT_EQ(out.pixels, pixels);
}

// Without guide lines (a smooth picture has none) the manual alignment places
// B by the expected overlap, the arrangement and the manual shift: a pure
// shift of (1 − overlap) × A's extent (−(1 − overlap) × B's on the negative
// side) plus the shift. Both inputs get the same picture; with a hard seam
// and no exposure matching, every pixel outside the overlap is a copy of A or
// of B at its place.
TEST(StackPatch, HalvesPlacesTheSecondHalfByTheOverlap) {
  constexpr int kWidth = 200;
  constexpr int kHeight = 120;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 4; ++c) {
        const double wave = std::sin(x / 11.0 + c) * std::cos(y / 17.0 - c);
        pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4 + c] =
            c == 3 ? 255 : static_cast<std::uint8_t>(std::lround(128.0 + 60.0 * wave));
      }
    }
  }
  struct Case {
    int arrangement;
    double overlap;      // percent
    double manualShift;  // pixels
    int bx, by;          // B's top-left corner relative to A's
  };
  const Case cases[] = {
      {1, 0.0, 0.0, 170, 0},     // A left, B right, 15 % overlap
      {3, 0.0, 0.0, 0, 102},     // A top, B bottom
      {2, 20.0, 10.0, -150, 0},  // A right, B left: −0.8 × 200 + 10
  };
  PatchRunner runner;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.arrangement);
    const std::string params = intEntry("alignment", 3) + "," + intEntry("arrangement", k.arrangement) + "," +
                               floatEntry("overlap", k.overlap) + "," + floatEntry("manualShift", k.manualShift) +
                               "," + intEntry("blend", 2) + "," + boolEntry("exposureCompensation", false);
    const PatchOutcome out = runner.runNode("velto.stack.halves", params, pixels, kWidth, kHeight, 4, 1.0f, 2);
    ASSERT_EQ(out.code, 0) << out.error;
    const int left = std::min(0, k.bx);
    const int top = std::min(0, k.by);
    ASSERT_EQ(out.width, std::max(kWidth, k.bx + kWidth) - left);
    ASSERT_EQ(out.height, std::max(kHeight, k.by + kHeight) - top);
    int wrong = 0;
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const int ax = x + left;  // in A's frame
        const int ay = y + top;
        const bool inA = ax >= 0 && ax < kWidth && ay >= 0 && ay < kHeight;
        const bool inB = ax >= k.bx && ax < k.bx + kWidth && ay >= k.by && ay < k.by + kHeight;
        if (inA == inB) continue;  // the overlap, or the canvas outside both
        const int sx = inA ? ax : ax - k.bx;
        const int sy = inA ? ay : ay - k.by;
        for (int c = 0; c < 3; ++c) {
          const int got = out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 4 + c];
          const int want = pixels[(static_cast<std::size_t>(sy) * kWidth + sx) * 4 + c];
          if (std::abs(got - want) > 1 && ++wrong <= 3) {
            ADD_FAILURE() << "(" << x << ", " << y << ") channel " << c << ": " << got << " instead of " << want;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace velto::testing
