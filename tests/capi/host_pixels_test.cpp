/*
 * Checks the conversion of host pixel buffers to linear float images and back. The expected
 * samples mostly come from the single-sample sRGB curve or from a Little CMS transform that the
 * test builds itself, so table lookups, tiles and threads must not change a value. sRGB works with
 * an empty set of transforms, while other profiles first need buildProfileTransforms, whose result
 * then serves both directions. Some calls pass a job system and others null, so both ways of
 * running are exercised.
 */
#include "capi/host_pixels.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "engine/job_system.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/srgb_code_probes.h"
#include "tests/support/test_image.h"

namespace velto::capi {
namespace {

using nodes::detail::decodeSrgbMirrored;
using nodes::detail::encodeSrgbMirrored;
using testing::hostImage;

// The standard fixes the sequence mt19937 yields for a seed, so the bytes repeat on every
// platform; the cast keeps the low eight bits of each number.
std::vector<std::uint8_t> randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Float samples of a one-row image with `channels` channels.
core::ImageBuffer rowImage(core::BufferPool& pool, int channels, std::vector<std::vector<float>> const& pixels) {
  // The width is the number of inner vectors, each of which must hold at least `channels` values.
  core::ImageDesc desc;
  desc.width = static_cast<int>(pixels.size());
  desc.height = 1;
  desc.channels = channels;
  core::ImageBuffer image(desc, pool);
  for (int x = 0; x < desc.width; ++x) {
    for (int c = 0; c < channels; ++c) image.setPixel(x, 0, c, pixels[static_cast<std::size_t>(x)][static_cast<std::size_t>(c)]);
  }
  return image;
}

std::vector<std::uint8_t> toHost(core::ImageBuffer const& image, int channels, int depth,
                                 velto_profile_kind kind = VELTO_PROFILE_SRGB,
                                 ProfileTransforms const* transforms = nullptr) {
  // An empty set stands in when the caller passes none, which is enough for sRGB.
  ProfileTransforms none;
  // Sized in bytes: three pixels with four 16-bit channels need 3 * 1 * 4 * 2 = 24.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(image.desc.width) * static_cast<std::size_t>(image.desc.height) *
                                static_cast<std::size_t>(channels) * static_cast<std::size_t>(depth / 8));
  linearToHostPixels(image, channels, depth, kind, transforms != nullptr ? *transforms : none, out.data(), nullptr);
  return out;
}

// `index` counts 16-bit samples, so index 3 reads bytes 6 and 7. memcpy avoids reading a byte
// buffer through a pointer of another type.
std::uint16_t word(std::vector<std::uint8_t> const& bytes, std::size_t index) {
  std::uint16_t w;
  std::memcpy(&w, bytes.data() + 2 * index, 2);
  return w;
}

// Takes over the profile and closes it, so a caller can pass a newly created one directly but must
// not use the handle afterwards.
std::vector<std::uint8_t> profileBytes(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // With a null buffer the call only reports the size needed; the second call writes the bytes.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<std::uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// A D65 RGB profile with a pure power curve, built independently of the code
// under test.
cmsHPROFILE matrixShaper(cmsCIExyYTRIPLE const& primaries, double gamma) {
  cmsCIExyY const white{0.3127, 0.3290, 1.0};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  // One curve serves all three channels and is therefore freed once. The profile keeps its own
  // copy, so freeing it before returning is fine. The caller closes the profile.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return profile;
}

class HostPixelsTest : public ::testing::Test {
 protected:
  // Images local to a test body are destroyed before the fixture, so the pool outlives the buffers
  // taken from it.
  core::BufferPool pool;
  engine::JobSystem jobs{3};
};

TEST_F(HostPixelsTest, SrgbInputDecodesAndCarriesAlpha) {
  std::vector<std::uint8_t> rgba{255, 0, 0, 128};
  ProfileTransforms none;
  core::ImageBuffer image = hostImageToLinear(hostImage(rgba, 1, 1, 4, 8), none, pool, nullptr);
  ASSERT_EQ(image.desc.channels, 4);
  EXPECT_EQ(image.pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(image.pixel(0, 0, 1), 0.0f);
  EXPECT_EQ(image.pixel(0, 0, 2), 0.0f);
  // Alpha is only scaled, to about 0.502; the sRGB curve would have made it about 0.216.
  EXPECT_EQ(image.pixel(0, 0, 3), static_cast<float>(128.0 / 255.0));

  std::vector<std::uint8_t> rgb{10, 128, 200};
  core::ImageBuffer opaque = hostImageToLinear(hostImage(rgb, 1, 1, 3, 8), none, pool, nullptr);
  // The linear image has four channels even for a three-channel host picture, with alpha filled in
  // as 1.
  EXPECT_EQ(opaque.pixel(0, 0, 3), 1.0f);
  float const v = static_cast<float>(128.0 / 255.0);
  // 128 / 255 lies above the curve's threshold of 0.04045 and takes the power branch, while 10 /
  // 255, about 0.039, lies below it and is divided by 12.92.
  EXPECT_EQ(opaque.pixel(0, 0, 1), powf((v + 0.055f) / 1.055f, 2.4f));
  EXPECT_EQ(opaque.pixel(0, 0, 0), static_cast<float>(10.0 / 255.0) / 12.92f);
}

TEST_F(HostPixelsTest, SixteenBitSamplesAreNativeOrder) {
  // On a little-endian machine the first two bytes read as 0x00FF = 255; in swapped order they
  // would be 65280.
  std::vector<std::uint8_t> rgb{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
  ProfileTransforms none;
  velto_image in = hostImage(rgb, 1, 1, 3, 16, VELTO_PROFILE_ADOBE_RGB);
  // The kind set last counts: the samples decode through the sRGB curve with no transforms built.
  in.profile.kind = VELTO_PROFILE_SRGB;
  core::ImageBuffer image = hostImageToLinear(in, none, pool, nullptr);
  EXPECT_EQ(image.pixel(0, 0, 0), decodeSrgbMirrored(static_cast<float>(255.0 / 65535.0)));
}

TEST_F(HostPixelsTest, DecodeTablesMatchTheFormulaForEverySample) {
  // 256 x 256 pixels cover every 16-bit value once per channel.
  std::vector<std::uint8_t> bytes(256 * 256 * 3 * 2);
  for (std::size_t i = 0; i < 65536; ++i) {
    auto const w = static_cast<std::uint16_t>(i);
    // Pixel i carries the value i in all its channels.
    for (std::size_t c = 0; c < 3; ++c) std::memcpy(&bytes[(i * 3 + c) * 2], &w, 2);
  }
  ProfileTransforms none;
  core::ImageBuffer deep = hostImageToLinear(hostImage(bytes, 256, 256, 3, 16), none, pool, &jobs);
  for (int i = 0; i < 65536; ++i) {
    // Divides in double and narrows once, because the comparison below is for equality, not
    // nearness.
    float const expected = decodeSrgbMirrored(static_cast<float>(static_cast<double>(i) / 65535.0));
    // Value i sits at column i % 256 of row i / 256, so 65535 is the last pixel, (255, 255).
    ASSERT_EQ(deep.pixel(i % 256, i / 256, 1), expected) << i;
  }
  std::vector<std::uint8_t> small(256 * 3);
  // Three bytes in a row share a value, so pixel i is the grey i.
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i / 3);
  core::ImageBuffer shallow = hostImageToLinear(hostImage(small, 256, 1, 3, 8), none, pool, nullptr);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(shallow.pixel(i, 0, 2), decodeSrgbMirrored(static_cast<float>(static_cast<double>(i) / 255.0))) << i;
  }
}

// Every host layout decodes like the per-sample formula: colour through the
// sRGB curve, alpha plainly, opaque alpha for three channels. The width leaves
// a narrow second tile; the samples include 0 and the largest value in every
// channel.
TEST_F(HostPixelsTest, EveryLayoutDecodesLikeThePerSampleFormula) {
  int const width = 263;
  int const height = 3;
  for (int depth : {8, 16}) {
    for (int channels : {3, 4}) {
      std::uint32_t const max = depth == 16 ? 65535 : 255;
      std::size_t const samples = static_cast<std::size_t>(width * height * channels);
      // Depth plus channels gives the seeds 11, 12, 19 and 20, a different picture for each
      // layout.
      std::vector<std::uint8_t> bytes = randomBytes(samples * static_cast<std::size_t>(depth / 8),
                                                    static_cast<unsigned>(depth + channels));
      // Copies one or two bytes into a zeroed 32-bit integer, which yields the sample's value
      // where the low byte comes first.
      auto value = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at * static_cast<std::size_t>(depth / 8), static_cast<std::size_t>(depth / 8));
        return v;
      };
      for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, samples - 4, samples - 3,
                             samples - 2, samples - 1}) {
        // Even positions become 0 and odd ones the largest value, so the first and the last pixel
        // each hold both extremes.
        std::uint32_t const v = at % 2 == 0 ? 0 : max;
        std::memcpy(bytes.data() + at * static_cast<std::size_t>(depth / 8), &v, static_cast<std::size_t>(depth / 8));
      }
      ProfileTransforms none;
      core::ImageBuffer const image =
          hostImageToLinear(hostImage(bytes, width, height, channels, depth), none, pool, &jobs);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          std::size_t const px = static_cast<std::size_t>((y * width + x) * channels);
          for (int c = 0; c < 4; ++c) {
            // Stays 1 only for the fourth channel of a three-channel host picture, the opaque
            // alpha.
            float want = 1.0f;
            if (c < channels) {
              auto const unit = static_cast<float>(static_cast<double>(value(px + static_cast<std::size_t>(c))) / max);
              want = c < 3 ? decodeSrgbMirrored(unit) : unit;
            }
            ASSERT_EQ(image.pixel(x, y, c), want) << depth << "-bit, " << channels << " channels, pixel " << x << ","
                                                  << y << " channel " << c;
          }
        }
      }
    }
  }
}

TEST_F(HostPixelsTest, QuantisationRoundsHalvesUpAndClamps) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  // Alpha passes without a curve: 0.5 lands exactly on the rounding edge.
  core::ImageBuffer image = rowImage(pool, 4, {{0.0f, 0.0f, 0.0f, 0.5f},
                                               {2.0f, -0.5f, nan, 1.5f},
                                               {0.214041144f, 0.0f, 0.0f, nan}});
  std::vector<std::uint8_t> eight = toHost(image, 4, 8);
  // 0.5 * 255 = 127.5 must round up to 128. Likewise 0.5 * 65535 = 32767.5 becomes 32768 in the
  // 16-bit check below.
  EXPECT_EQ(eight[3], 128);
  EXPECT_EQ(eight[4], 255);
  EXPECT_EQ(eight[5], 0);
  // NaN has to end as 0 by rule, since converting it to an integer is undefined in C++. The last
  // pixel checks the same for alpha.
  EXPECT_EQ(eight[6], 0);
  EXPECT_EQ(eight[7], 255);
  // This value encodes to about 0.5, right at a rounding edge, so the expected code is computed
  // through the same curve instead of written as a number.
  EXPECT_EQ(eight[8], static_cast<std::uint8_t>(std::round(static_cast<double>(encodeSrgbMirrored(0.214041144f)) * 255.0)));
  EXPECT_EQ(eight[11], 0);
  std::vector<std::uint8_t> deep = toHost(image, 4, 16);
  EXPECT_EQ(word(deep, 3), 32768);
  EXPECT_EQ(word(deep, 4), 65535);
  EXPECT_EQ(word(deep, 5), 0);
  EXPECT_EQ(word(deep, 6), 0);
  // 0.5 / 255 is half of the first 8-bit step, so it must give code 1 and not 0.
  EXPECT_EQ(quantizeUnit(0.5 / 255.0, 8), 1u);
}

TEST_F(HostPixelsTest, NegativeValuesMirrorTheCurveBeforeClamping) {
  // The curve itself keeps the sign; only quantising turns a negative value into 0.
  EXPECT_EQ(encodeSrgbMirrored(-0.25f), -encodeSrgbMirrored(0.25f));
  // Below the encoding threshold of about 0.0031 the curve is a straight line with slope 12.92.
  EXPECT_EQ(encodeSrgbMirrored(0.001f), 12.92f * 0.001f);
  EXPECT_TRUE(std::isnan(encodeSrgbMirrored(std::numeric_limits<float>::quiet_NaN())));
}

TEST_F(HostPixelsTest, FewerChannelsBecomeGreyAndOpaque) {
  core::ImageBuffer grey = rowImage(pool, 1, {{1.0f}});
  EXPECT_EQ(toHost(grey, 4, 8), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  core::ImageBuffer two = rowImage(pool, 2, {{1.0f, 0.0f}});
  // With two channels blue repeats the first, so (1, 0) becomes 255, 0, 255 with opaque alpha.
  EXPECT_EQ(toHost(two, 4, 8), (std::vector<std::uint8_t>{255, 0, 255, 255}));
  core::ImageBuffer three = rowImage(pool, 3, {{0.0f, 1.0f, 0.0f}});
  std::vector<std::uint8_t> deep = toHost(three, 4, 16);
  EXPECT_EQ(word(deep, 3), 65535);
  core::ImageBuffer four = rowImage(pool, 4, {{1.0f, 1.0f, 1.0f, 0.0f}});
  // Alpha is dropped, not applied: a fully transparent white stays white.
  EXPECT_EQ(toHost(four, 3, 8), (std::vector<std::uint8_t>{255, 255, 255}));
}

// The codes the host receives equal quantising the sRGB curve sample by
// sample, at every boundary between two codes of either depth, for every
// channel count on both sides, across tiles.
TEST_F(HostPixelsTest, SrgbCodesEqualThePerSampleCurveAtEveryBoundary) {
  std::vector<float> const probes = testing::srgbCodeProbes();
  for (int imageChannels = 1; imageChannels <= 4; ++imageChannels) {
    int const width = 300;
    // The added row makes room for the remainder of the division. With 1000 probes and one
    // channel, 1000 / 300 + 1 = 4 rows hold 1200 samples, so each probe appears at least once.
    int const height = static_cast<int>(probes.size() / (width * imageChannels)) + 1;
    // Both the image and the expected codes read from this function, so they cannot drift apart.
    // The modulo refills the end of the last row from the first probes.
    auto sample = [&](int x, int y, int c) {
      return probes[(static_cast<std::size_t>(y * width + x) * static_cast<std::size_t>(imageChannels) +
                     static_cast<std::size_t>(c)) % probes.size()];
    };
    core::ImageBuffer const image = testing::makeImage(pool, width, height, imageChannels, sample);
    for (int depth : {8, 16}) {
      for (int hostChannels : {3, 4}) {
        ProfileTransforms none;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(width * height * hostChannels * depth / 8));
        linearToHostPixels(image, hostChannels, depth, VELTO_PROFILE_SRGB, none, out.data(), &jobs);
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            // The colour the conversion reads: grey for one channel, green from the second of two.
            float const r = sample(x, y, 0);
            float const g = imageChannels >= 2 ? sample(x, y, 1) : r;
            float const b = imageChannels >= 3 ? sample(x, y, 2) : r;
            // Alpha skips the curve and is limited to 0 to 1 before quantising; images with fewer
            // than four channels count as opaque.
            float const a = imageChannels == 4 ? std::clamp(sample(x, y, 3), 0.0f, 1.0f) : 1.0f;
            std::uint32_t const want[4] = {quantizeUnit(encodeSrgbMirrored(r), depth),
                                           quantizeUnit(encodeSrgbMirrored(g), depth),
                                           quantizeUnit(encodeSrgbMirrored(b), depth), quantizeUnit(a, depth)};
            // With three host channels the wanted alpha in want[3] is never compared.
            for (int c = 0; c < hostChannels; ++c) {
              std::size_t const at = static_cast<std::size_t>((y * width + x) * hostChannels + c);
              std::uint32_t const got = depth == 16 ? word(out, at) : out[at];
              ASSERT_EQ(got, want[c]) << imageChannels << " -> " << hostChannels << " channels, depth " << depth
                                      << ", pixel " << x << "," << y << " channel " << c;
            }
          }
        }
      }
    }
  }
}

TEST_F(HostPixelsTest, SrgbRoundTripIsExactAcrossTiles) {
  struct Case {
    int channels;
    int depth;
  };
  for (Case const c : {Case{4, 8}, Case{3, 8}, Case{4, 16}, Case{3, 16}}) {
    int const width = 300;
    int const height = 270;
    std::vector<std::uint8_t> bytes = randomBytes(
        static_cast<std::size_t>(width * height * c.channels * (c.depth / 8)), static_cast<unsigned>(c.channels * c.depth));
    ProfileTransforms none;
    core::ImageBuffer linear = hostImageToLinear(hostImage(bytes, width, height, c.channels, c.depth), none, pool, &jobs);
    std::vector<std::uint8_t> back(bytes.size());
    linearToHostPixels(linear, c.channels, c.depth, VELTO_PROFILE_SRGB, none, back.data(), &jobs);
    // Exact equality, alpha included: the float decoded from a code must encode back to that same
    // code at either depth.
    EXPECT_EQ(back, bytes) << c.channels << " channels, depth " << c.depth;
  }
}

TEST_F(HostPixelsTest, ProfileFailuresHaveTheirTexts) {
  cmsToneCurve* grayCurve = cmsBuildGamma(nullptr, 2.2);
  std::vector<std::uint8_t> gray = profileBytes(cmsCreateGrayProfile(cmsD50_xyY(), grayCurve));
  cmsFreeToneCurve(grayCurve);
  // The grey and Lab profiles are both well-formed, so they pass parsing and are turned down for
  // their colour space.
  std::vector<std::uint8_t> lab = profileBytes(cmsCreateLab4Profile(nullptr));
  // 200 bytes are more than the 128-byte ICC header, so this buffer cannot be refused merely for
  // being too short to hold one.
  std::vector<std::uint8_t> junk(200, 0x41);
  struct Case {
    velto_profile profile;
    std::string message;
  };
  // A null pointer with a size and a valid pointer with size 0 count as the same mistake. The
  // records point into the vectors above, which must stay alive through the loop.
  std::vector<Case> const cases = {
      {{VELTO_PROFILE_ICC_BYTES, nullptr, 10}, "VELTO_PROFILE_ICC_BYTES: icc_bytes ist NULL oder icc_bytes_size ist 0"},
      {{VELTO_PROFILE_ICC_BYTES, junk.data(), 0}, "VELTO_PROFILE_ICC_BYTES: icc_bytes ist NULL oder icc_bytes_size ist 0"},
      {{VELTO_PROFILE_ICC_BYTES, junk.data(), junk.size()}, "Kein gültiges ICC-Profil (icc_bytes)"},
      {{VELTO_PROFILE_ICC_BYTES, gray.data(), gray.size()}, "ICC-Profil ist kein RGB-Profil"},
      {{VELTO_PROFILE_ICC_BYTES, lab.data(), lab.size()}, "ICC-Profil ist kein RGB-Profil"},
      {{7, nullptr, 0}, "Unbekannte velto_profile_kind: 7"},
      {{-1, nullptr, 0}, "Unbekannte velto_profile_kind: -1"},
  };
  for (Case const& c : cases) {
    // Starts fresh for each case, so neither a message nor a transform left by an earlier one can
    // satisfy the checks.
    ProfileTransforms transforms;
    std::string error;
    EXPECT_FALSE(buildProfileTransforms(c.profile, transforms, error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(transforms.toWorking, nullptr);
  }
}

TEST_F(HostPixelsTest, NamedProfilesMatchALittleCmsTransformOfTheWholeImage) {
  // The per-row conversion on several threads gives the values of one
  // transform call over all pixels.
  cmsHPROFILE adobe = matrixShaper({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}, 2.19921875);
  // Gamma 1.0 on the sRGB primaries describes the linear working space.
  cmsHPROFILE working = matrixShaper({{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}}, 1.0);
  cmsHTRANSFORM reference =
      cmsCreateTransform(adobe, TYPE_RGB_FLT, working, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0);
  ASSERT_NE(reference, nullptr);

  int const width = 260;
  int const height = 3;
  std::vector<std::uint8_t> bytes = randomBytes(static_cast<std::size_t>(width * height * 4), 7);
  ProfileTransforms transforms;
  std::string error;
  ASSERT_TRUE(buildProfileTransforms({VELTO_PROFILE_ADOBE_RGB, nullptr, 0}, transforms, error)) << error;
  core::ImageBuffer linear =
      hostImageToLinear(hostImage(bytes, width, height, 4, 8, VELTO_PROFILE_ADOBE_RGB), transforms, pool, &jobs);

  std::vector<float> in(static_cast<std::size_t>(width * height * 3));
  // Repacks four host samples per pixel into three floats, as the reference transform reads plain
  // RGB triples without alpha.
  for (std::size_t p = 0; p < static_cast<std::size_t>(width * height); ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      in[p * 3 + c] = static_cast<float>(static_cast<double>(bytes[p * 4 + c]) / 255.0);
    }
  }
  std::vector<float> expected(in.size());
  cmsDoTransform(reference, in.data(), expected.data(), static_cast<cmsUInt32Number>(width * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto const p = static_cast<std::size_t>(y * width + x);
      // Equality is expected because the transform treats each pixel on its own, so splitting the
      // picture into pieces may not change a value.
      for (int c = 0; c < 3; ++c) ASSERT_EQ(linear.pixel(x, y, c), expected[p * 3 + static_cast<std::size_t>(c)]);
      // Alpha bypasses the colour transform and is only scaled.
      ASSERT_EQ(linear.pixel(x, y, 3), static_cast<float>(bytes[p * 4 + 3] / 255.0));
    }
  }
  // And back to the host's bytes.
  std::vector<std::uint8_t> back(bytes.size());
  linearToHostPixels(linear, 4, 8, VELTO_PROFILE_ADOBE_RGB, transforms, back.data(), &jobs);
  int maxDiff = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) maxDiff = std::max(maxDiff, std::abs(back[i] - bytes[i]));
  // The way there and back runs through two float transforms, so a difference of one code is
  // accepted here, unlike in the sRGB round trip.
  EXPECT_LE(maxDiff, 1);
  cmsDeleteTransform(reference);
  cmsCloseProfile(adobe);
  cmsCloseProfile(working);
}

TEST_F(HostPixelsTest, SixteenBitDisplayP3OutputIsOneTransformThenClampAndRound) {
  // Type 4 in Little CMS is the sRGB form: (a * x + b) ^ g from the threshold d upwards and c * x
  // below it, with the parameters in the order g, a, b, c, d. For x = 1 the bracket is 1.055 /
  // 1.055, so the result is 1.
  double const p3Curve[] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, p3Curve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsCIExyY const white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE const p3{{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
  cmsHPROFILE host = cmsCreateRGBProfile(&white, &p3, curves);
  cmsFreeToneCurve(curve);
  cmsHPROFILE working = matrixShaper({{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}}, 1.0);
  // This reference runs from the working space to the host, the opposite direction to the one in
  // the Adobe RGB test.
  cmsHTRANSFORM reference =
      cmsCreateTransform(working, TYPE_RGB_FLT, host, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0);
  ASSERT_NE(reference, nullptr);

  int const width = 270;  // two tiles across
  std::mt19937 rng(11);
  // Reaches past both ends of the range, so some samples have to be clamped.
  std::uniform_real_distribution<float> value(-0.2f, 1.2f);
  std::vector<std::vector<float>> pixels(static_cast<std::size_t>(width));
  std::vector<float> triples;
  for (auto& px : pixels) {
    px = {value(rng), value(rng), value(rng), value(rng)};
    // The reference takes three floats per pixel, so alpha is left out here and read from `pixels`
    // later.
    triples.insert(triples.end(), px.begin(), px.begin() + 3);
  }
  core::ImageBuffer const image = rowImage(pool, 4, pixels);
  ProfileTransforms transforms;
  std::string error;
  ASSERT_TRUE(buildProfileTransforms({VELTO_PROFILE_DISPLAY_P3, nullptr, 0}, transforms, error)) << error;
  for (int channels : {3, 4}) {
    // Two bytes for each 16-bit sample.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width * channels * 2));
    linearToHostPixels(image, channels, 16, VELTO_PROFILE_DISPLAY_P3, transforms, out.data(), &jobs);

    std::vector<float> encoded(triples.size());
    cmsDoTransform(reference, triples.data(), encoded.data(), static_cast<cmsUInt32Number>(width));
    for (std::size_t p = 0; p < static_cast<std::size_t>(width); ++p) {
      for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
        double const v = c < 3 ? encoded[p * 3 + c] : pixels[p][3];
        // Clamping follows the transform. The matrix mixes the channels, so limiting them
        // beforehand would change the colour of pixels outside the range.
        double const clamped = std::clamp(v, 0.0, 1.0);
        auto const expected = static_cast<std::uint16_t>(std::round(clamped * 65535.0));
        ASSERT_EQ(word(out, p * static_cast<std::size_t>(channels) + c), expected)
            << "pixel " << p << " channel " << c << " of " << channels;
      }
    }
  }
  cmsDeleteTransform(reference);
  cmsCloseProfile(host);
  cmsCloseProfile(working);
}

TEST_F(HostPixelsTest, ProPhotoWhiteAdaptsToTheWorkingWhite) {
  std::vector<std::uint8_t> white{255, 255, 255};
  ProfileTransforms transforms;
  std::string error;
  ASSERT_TRUE(buildProfileTransforms({VELTO_PROFILE_PROPHOTO_RGB, nullptr, 0}, transforms, error)) << error;
  core::ImageBuffer linear =
      hostImageToLinear(hostImage(white, 1, 1, 3, 8, VELTO_PROFILE_PROPHOTO_RGB), transforms, pool, nullptr);
  // ProPhoto white is D50 and the working white D65. Without adaptation the three channels would
  // come out unequal instead of all close to 1. The tolerance absorbs rounding in the profiles'
  // stored numbers.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(linear.pixel(0, 0, c), 1.0f, 2e-3f);
}

TEST_F(HostPixelsTest, IccBytesOfSrgbAgreeWithTheBuiltInCurve) {
  // The vector stays alive for the whole test, as the profile record only points to it.
  std::vector<std::uint8_t> srgb = profileBytes(cmsCreate_sRGBProfile());
  std::vector<std::uint8_t> bytes{0, 64, 128, 255, 200, 30};
  ProfileTransforms transforms;
  std::string error;
  ASSERT_TRUE(buildProfileTransforms({VELTO_PROFILE_ICC_BYTES, srgb.data(), srgb.size()}, transforms, error)) << error;
  velto_image in = hostImage(bytes, 2, 1, 3, 8, VELTO_PROFILE_ICC_BYTES);
  core::ImageBuffer viaIcc = hostImageToLinear(in, transforms, pool, nullptr);
  for (int x = 0; x < 2; ++x) {
    for (int c = 0; c < 3; ++c) {
      float const v = static_cast<float>(bytes[static_cast<std::size_t>(x * 3 + c)] / 255.0);
      // Near, not equal: here the values pass through the profile's own curve and matrices instead
      // of the built-in formula.
      EXPECT_NEAR(viaIcc.pixel(x, 0, c), decodeSrgbMirrored(v), 2e-3f);
    }
  }
  std::vector<std::uint8_t> back(bytes.size());
  linearToHostPixels(viaIcc, 3, 8, VELTO_PROFILE_ICC_BYTES, transforms, back.data(), nullptr);
  // The small deviations allowed above must still be too small to move any sample to a
  // neighbouring code on the way back.
  EXPECT_EQ(back, bytes);
}

TEST(HostBufferBytesTest, NeverWrapsAround) {
  EXPECT_EQ(hostBufferBytes(1, 1, 3, 8), 3u);
  // 2 * 2 pixels * 3 channels * 2 bytes = 24.
  EXPECT_EQ(hostBufferBytes(2, 2, 3, 16), 24u);
  // (2^31 - 1)^2 * 8 is about 3.7e19, roughly twice what 64 bits can hold, so the product must be
  // formed in 128 bits.
  unsigned __int128 const huge = hostBufferBytes(2147483647, 2147483647, 4, 16);
  EXPECT_GT(huge, static_cast<unsigned __int128>(UINT64_MAX));
  // Compared as text because a decimal literal of this size fits no standard integer type.
  EXPECT_EQ(decimalText(huge), "36893488113059364872");
  // Zero needs a digit of its own; a loop that stops once nothing is left to divide would return
  // an empty text.
  EXPECT_EQ(decimalText(0), "0");
}

}  // namespace
}  // namespace velto::capi
