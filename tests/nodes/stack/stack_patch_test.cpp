// The stitch and halves nodes loaded from a patch and run through the C API
// on an 8-bit host image fed to their image inputs.
#include <gtest/gtest.h>

#include <cstdint>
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

TEST(StackPatch, HalvesPlacesTheSecondHalfByTheOverlap) {
  PatchRunner runner;
  const std::vector<std::uint8_t> pixels = generatedHostPixels(200, 120, 4, 9);
  // Lines found in noise or not, manual placement never fails.
  const PatchOutcome out =
      runner.runNode("velto.stack.halves", intEntry("alignment", 3), pixels, 200, 120, 4, 1.0f, 2);
  ASSERT_EQ(out.code, 0) << out.error;
  EXPECT_GE(out.width, 200);
  EXPECT_GE(out.height, 120);
}

}  // namespace
}  // namespace velto::testing
