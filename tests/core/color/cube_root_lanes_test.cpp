// The eight-lane cube root against std::cbrt, bit for bit. The proof over
// every positive normal float is `srgb_transfer_check cbrt`; this keeps the
// inputs where a slightly different rounding would show, and a sweep across
// the whole domain, in the suite.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/color/cube_root_lanes.h"

namespace velto::core {
namespace {

float fromBits(std::uint32_t b) {
  float v = 0.0f;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

std::uint32_t bitsOf(float v) {
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct Case {
  const char* why;
  std::uint32_t bits;
};

const Case kCases[] = {
    // The double before the final rounding lies exactly halfway between two
    // floats, so ties-to-even decides.
    {"halfway", 0x3f6ba910},
    {"halfway", 0x3f7bd5ba},
    // Within 64 units in the double's last place of halfway, the closest
    // for each remainder of the exponent by 3.
    {"near halfway, remainder -2", 0x3e3b1c1e},
    {"near halfway, remainder -1", 0x3eea0f51},
    {"near halfway, remainder 1", 0x3fbb1c1e},
    {"near halfway, remainder 2", 0x406a0f51},
    {"near halfway, remainder 1", 0x3ffdbd9c},
    {"near halfway, remainder -2", 0x3e7dbd9c},
    {"near halfway, remainder 2", 0x402730c9},
    // Where the float estimate alone rounds the wrong way, the widest misses
    // for each remainder (its error up to 2^-22.6 of the part it adds to the
    // guess times the factor): the bound must send them to the double
    // computation.
    {"float estimate rounds wrong, remainder -2", 0x3e2d9cb8},
    {"float estimate rounds wrong, remainder -2", 0x3e3fbbc0},
    {"float estimate rounds wrong, remainder -1", 0x3eaf8f30},
    {"float estimate rounds wrong, remainder -1", 0x3eb91fa0},
    {"float estimate rounds wrong, remainder 0", 0x3f3bcb00},
    {"float estimate rounds wrong, remainder 0", 0x3f7321a0},
    {"float estimate rounds wrong, remainder 1", 0x3fad9cb8},
    {"float estimate rounds wrong, remainder 1", 0x3fbfbbc0},
    {"float estimate rounds wrong, remainder 2", 0x402f8f30},
    {"float estimate rounds wrong, remainder 2", 0x40391fa0},
    {"smallest normal", 0x00800000},
    {"largest finite", 0x7f7fffff},
    {"one", 0x3f800000},
    {"eight", 0x41000000},
    {"an eighth", 0x3e000000},
    {"mantissa just below one", 0x3f7fffff},
    {"just above one half", 0x3f000001},
    {"Lab threshold", 0x3c111aa7},
};

TEST(CubeRootLanes, EqualsCbrtOnNearTiesAndEdgesInEveryLane) {
  for (const Case& c : kCases) {
    const float x = fromBits(c.bits);
    const float want = std::cbrt(x);
    for (std::size_t lane = 0; lane < kFloatLanes; ++lane) {
      std::array<float, kFloatLanes> in{};
      for (std::size_t i = 0; i < kFloatLanes; ++i) in[i] = static_cast<float>(i + 2) * 0.37f;
      in[lane] = x;
      std::array<float, kFloatLanes> out{};
      storeLanes(out.data(), cubeRootLanes(loadLanes(in.data())));
      EXPECT_EQ(bitsOf(out[lane]), bitsOf(want)) << c.why << ": cbrt(" << std::hexfloat << x << ") lane " << lane;
    }
  }
}

TEST(CubeRootLanes, InfinityStaysInfinite) {
  std::array<float, kFloatLanes> in{};
  in.fill(__builtin_inff());
  in[3] = 27.0f;
  std::array<float, kFloatLanes> out{};
  storeLanes(out.data(), cubeRootLanes(loadLanes(in.data())));
  for (std::size_t i = 0; i < kFloatLanes; ++i) EXPECT_EQ(out[i], i == 3 ? 3.0f : __builtin_inff()) << i;
}

// Every 4099th pattern from the smallest normal float to the largest finite
// one: all mantissa residues and exponents mixed across lanes.
TEST(CubeRootLanes, EqualsCbrtAcrossTheDomain) {
  constexpr std::uint32_t kStep = 4099;
  std::vector<float> in;
  for (std::uint64_t b = 0x00800000; b <= 0x7f7fffff; b += kStep) in.push_back(fromBits(static_cast<std::uint32_t>(b)));
  while (in.size() % kFloatLanes != 0) in.push_back(1.0f);
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); i += kFloatLanes) storeLanes(out.data() + i, cubeRootLanes(loadLanes(in.data() + i)));
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (bitsOf(out[i]) != bitsOf(std::cbrt(in[i])) && ++wrong <= 5)
      ADD_FAILURE() << "cbrt(" << std::hexfloat << in[i] << ") = " << out[i] << ", want " << std::cbrt(in[i]);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace velto::core
