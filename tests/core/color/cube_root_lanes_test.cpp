// The eight-lane cube root against std::cbrt, bit for bit. The proof over
// every positive normal float is `srgb_transfer_check cbrt`; this keeps the
// inputs where a slightly different rounding would show, and a sweep across
// the whole domain, in the suite.
#include <gtest/gtest.h>

#include <array>
#include <bit>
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

// ---- Doubles ---------------------------------------------------------------------

// Every value in every lane, the others holding 0.37 * (lane + 2): the cube
// root of the lanes that are taken against std::cbrt, bit for bit, and which
// lanes are taken.
struct DoubleCase {
  const char* why;
  double x;
  bool taken;
};

const DoubleCase kDoubleCases[] = {
    {"plus zero", 0.0, true},
    {"minus zero", -0.0, true},
    {"one", 1.0, true},
    {"eight", 8.0, true},
    {"minus twenty-seven", -27.0, true},
    // Exponents of every remainder by 3, of both signs: C divides a negative
    // exponent towards zero, so -1 and -2 keep a negative remainder.
    {"exponent -1 (remainder -1)", 0.3, true},
    {"exponent -2 (remainder -2)", 0.2, true},
    {"exponent -3 (remainder 0)", 0.1, true},
    {"exponent -4 (remainder -1)", -0.05, true},
    {"exponent 1 (remainder 1)", 1.5, true},
    {"exponent 2 (remainder 2)", 3.0, true},
    {"exponent 3 (remainder 0)", -7.0, true},
    {"mantissa just below one", 0x1.fffffffffffffp-1, true},
    {"mantissa one half", 0x1p-1, true},
    {"mantissa just above one half", 0x1.0000000000001p-1, true},
    {"smallest normal", 0x1p-1022, true},
    {"smallest normal, negative", -0x1p-1022, true},
    {"largest finite", 0x1.fffffffffffffp+1023, true},
    {"largest finite, negative", -0x1.fffffffffffffp+1023, true},
    {"a cone response of a dark colour", 3.7e-9, true},
    {"largest subnormal", 0x0.fffffffffffffp-1022, false},
    {"smallest subnormal", -0x0.0000000000001p-1022, false},
    {"infinity", __builtin_inf(), false},
    {"minus infinity", -__builtin_inf(), false},
    {"NaN", __builtin_nan(""), false},
};

TEST(CubeRootOfDoubleLanes, EqualsCbrtOnEdgesInEveryLane) {
  for (const DoubleCase& c : kDoubleCases) {
    for (std::size_t lane = 0; lane < kFloatLanes; ++lane) {
      DoubleLanes x;
      for (std::size_t i = 0; i < kFloatLanes; ++i) x[i] = 0.37 * static_cast<double>(i + 2);
      x[lane] = c.x;
      DoubleLanes root;
      WideIntLanes taken;
      cubeRootOfDoubleLanes(x, root);
      cubeRootLanesTaken(x, taken);
      for (std::size_t i = 0; i < kFloatLanes; ++i) {
        EXPECT_EQ(taken[i] != 0, i == lane ? c.taken : true) << c.why << ", lane " << lane << " of " << i;
        if (i == lane && !c.taken) continue;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(root[i]), std::bit_cast<std::uint64_t>(std::cbrt(x[i])))
            << c.why << ": cbrt(" << std::hexfloat << x[i] << ") lane " << i << " with " << lane;
      }
    }
  }
}

// Doubles of both signs with exponents from the smallest normal to the largest
// finite, in steps that leave every remainder of the exponent by 3 and
// mantissas spread over [0.5, 1) in every lane.
TEST(CubeRootOfDoubleLanes, EqualsCbrtAcrossTheDomain) {
  std::vector<double> in;
  std::uint64_t mix = 0x9e3779b97f4a7c15u;
  for (std::uint64_t exponent = 1; exponent <= 2046; ++exponent) {
    for (int k = 0; k < 24; ++k) {
      mix = mix * 6364136223846793005u + 1442695040888963407u;
      const std::uint64_t sign = static_cast<std::uint64_t>(k & 1) << 63;
      in.push_back(std::bit_cast<double>(sign | (exponent << 52) | (mix >> 12)));
    }
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i + kFloatLanes <= in.size(); i += kFloatLanes) {
    DoubleLanes x;
    std::memcpy(&x, in.data() + i, sizeof x);
    DoubleLanes root;
    cubeRootOfDoubleLanes(x, root);
    for (std::size_t k = 0; k < kFloatLanes; ++k) {
      if (std::bit_cast<std::uint64_t>(root[k]) != std::bit_cast<std::uint64_t>(std::cbrt(x[k])) && ++wrong <= 5) {
        ADD_FAILURE() << "cbrt(" << std::hexfloat << x[k] << ") = " << root[k] << ", want " << std::cbrt(x[k]);
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace velto::core
