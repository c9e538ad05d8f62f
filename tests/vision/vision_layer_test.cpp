// The Vision request layer through a fake backend: the picture the service
// reads, the conversions of its answers (flips, box-relative landmarks,
// resampling, clamps, unions, corner order), the face cache, the lock and the
// error texts of every outcome.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer_pool.h"
#include "platform/vision_backend.h"
#include "tests/support/fake_vision_backend.h"
#include "tests/support/german_locale.h"
#include "tests/support/test_image.h"
#include "vision/classification.h"
#include "vision/face_detection.h"
#include "vision/horizon_document.h"
#include "vision/saliency.h"
#include "vision/segmentation.h"
#include "vision/vision_request.h"

namespace velto::vision {
namespace {

using platform::VisionStatus;
using testing::FakeVisionBackend;
using testing::performed;
using testing::ScopedVisionBackend;

// Used only as an input. NaN compares unequal to everything, itself included, so no test could
// expect it as a result with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// GoogleTest builds a new fixture for each TEST_F, so the pool, the fake and its call count start
// fresh every time. The fake takes no part until a test opens a ScopedVisionBackend with it; a
// test that leaves that out talks to the default backend.
struct Fixture : ::testing::Test {
  core::BufferPool pool;
  std::shared_ptr<FakeVisionBackend> fake = std::make_shared<FakeVisionBackend>();

  // A picture no other test uses: the face cache is process-wide.
  core::ImageBuffer uniqueImage(int width = 300, int height = 260, int channels = 3) {
    // The counter is static because it must go on across fixtures: a member would restart at zero
    // for each test and hand out the same pictures again. The first picture starts at 0.001, the
    // second at 0.002, so at the same position two pictures of one size differ, and a cached
    // answer of one cannot stand in for the other.
    static int serial = 0;
    const float tag = static_cast<float>(++serial) * 1e-3f;
    return testing::makeImage(pool, width, height, channels,
                              [tag](int x, int y, int c) { return tag + 0.001f * static_cast<float>(x + y + c); });
  }
};

// ---- the picture -----------------------------------------------------------

TEST(SrgbPicture, SampleBytes) {
  // Samples are linear light and bytes are sRGB encoded. For 0.5 the curve gives 1.055 *
  // 0.5^(1/2.4) - 0.055 = 0.7354, times 255 is 187.5, which rounds to 188; 0.001 lies on the
  // linear part, 0.001 * 12.92 * 255 = 3.3, so 3. Values outside 0 to 1 are clamped, and NaN gives
  // 0.
  struct Case {
    float sample;
    std::uint8_t byte;
  };
  for (const Case& c : {Case{0.001f, 3}, Case{0.5f, 188}, Case{1.5f, 255}, Case{-0.2f, 0}, Case{kNaN, 0},
                        Case{0.0f, 0}, Case{1.0f, 255}}) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(srgbByte(c.sample), c.byte);
    core::BufferPool pool;
    // A single grey sample must show up in red, green and blue alike, with an opaque alpha. The
    // one-pixel picture so ties makeSrgbImage to srgbByte for the same value.
    const core::ImageBuffer image = testing::makeImage(pool, 1, 1, 1, [&](int, int, int) { return c.sample; });
    const auto picture = makeSrgbImage(image);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixels, (std::vector<std::uint8_t>{c.byte, c.byte, c.byte, 255}));
  }
}

TEST(SrgbPicture, ChannelMappingAndLayout) {
  // One input pixel and the four bytes it must become. The samples are indexed by channel, so
  // there must be as many of them as there are channels.
  struct Case {
    int channels;
    std::vector<float> samples;
    std::vector<std::uint8_t> bytes;
  };
  // One channel is repeated in red, green and blue. With two, the first feeds red and blue and the
  // second green, so {0, 1} becomes {0, 255, 0}. A fourth channel is dropped: alpha stays 255
  // whether that sample is 0.25 or NaN.
  const std::vector<Case> cases = {
      {1, {0.5f}, {188, 188, 188, 255}},
      {2, {0.0f, 1.0f}, {0, 255, 0, 255}},
      {3, {1.0f, 0.0f, 0.5f}, {255, 0, 188, 255}},
      {4, {0.0f, 1.0f, 0.0f, 0.25f}, {0, 255, 0, 255}},
      {4, {0.0f, 0.0f, 0.0f, kNaN}, {0, 0, 0, 255}},
  };
  core::BufferPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    // 300 × 260 covers the partial tiles at the right and bottom; the pixel
    // under test sits in the last tile, everything else is black.
    const core::ImageBuffer image = testing::makeImage(pool, 300, 260, c.channels, [&](int x, int y, int ch) {
      return x == 299 && y == 259 ? c.samples[static_cast<std::size_t>(ch)] : 0.0f;
    });
    const auto picture = makeSrgbImage(image);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 300);
    ASSERT_EQ(picture->height, 260);
    // The exact size shows that rows are packed with no padding, which the offset of the last
    // pixel below relies on.
    ASSERT_EQ(picture->pixels.size(), 300u * 260u * 4u);
    // Pixel (299, 259) starts at byte 311996 of 312000, so the range from there to the end is
    // exactly its four bytes.
    const std::size_t last = (259u * 300u + 299u) * 4u;
    EXPECT_EQ(std::vector<std::uint8_t>(picture->pixels.begin() + static_cast<std::ptrdiff_t>(last),
                                        picture->pixels.end()),
              c.bytes);
    // The first pixel has to stay black, which would fail if the last tile's content were written
    // at the start of the picture.
    EXPECT_EQ(std::vector<std::uint8_t>(picture->pixels.begin(), picture->pixels.begin() + 4),
              (std::vector<std::uint8_t>{0, 0, 0, 255}));
  }
  EXPECT_FALSE(makeSrgbImage(core::ImageBuffer{}));
}

// The picture is built through a table of the samples at which each byte
// starts; around every such sample and at random ones it must agree with the
// per-sample formula.
TEST(SrgbPicture, TableAgreesWithFormula) {
  // One long list of samples is gathered first and then laid out as a single picture, so one call
  // of makeSrgbImage covers them all.
  std::vector<float> samples;
  for (int b = 1; b <= 255; ++b) {
    // Non-negative floats sort in the same order as their bit patterns, so the search can halve
    // the patterns between 0.0 and 1.0 (0x3F800000) as plain integers. It ends on the first
    // pattern whose byte is at least b. One exists for each b, because 1.0 gives 255.
    std::uint32_t lo = 0;
    std::uint32_t hi = 0x3F800000u;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      // The halving is valid only while srgbByte never falls as its sample rises. When mid already
      // reaches b it may itself be the first such pattern, so hi keeps it; otherwise the answer
      // lies strictly above mid.
      if (srgbByte(std::bit_cast<float>(mid)) >= b) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // Takes the 200 neighbouring floats on each side of the threshold, where a table entry that is
    // off by a few patterns would show. The offset is signed and 64 bits wide so that a step below
    // pattern 0 turns negative and is filtered out instead of wrapping.
    for (std::int64_t d = -200; d <= 200; ++d) {
      const std::int64_t bits = static_cast<std::int64_t>(lo) + d;
      if (bits >= 0 && bits <= 0x3F800000) samples.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }
  }
  // A fixed seed makes the generator deliver the same numbers on each run, so a failure can be
  // repeated. The range reaches a little past 0 and 1 to bring in the clamps at both ends.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-0.1f, 1.1f);
  for (int i = 0; i < 50000; ++i) samples.push_back(unit(random));
  // Values the random draw would hardly hit: both infinities, the smallest positive float,
  // negative zero, and two samples around 0.0031308, where the sRGB curve changes from its linear
  // part to its power part.
  for (float v : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::denorm_min(), -0.0f, 0.0031308f, 0.0031309f}) {
    samples.push_back(v);
  }
  const int width = 512;
  // Rounds up so that a last row that is only partly filled still gets its place: 513 samples
  // would need 2 rows. The cells after the last sample are filled with 0 and not compared.
  const int height = static_cast<int>((samples.size() + width - 1) / width);
  core::BufferPool pool;
  const core::ImageBuffer image = testing::makeImage(pool, width, height, 1, [&](int x, int y, int) {
    // Samples run along the rows, so sample i becomes pixel i of the packed picture. The
    // comparison below needs this and reads its red byte at i * 4.
    const std::size_t i = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
    return i < samples.size() ? samples[i] : 0.0f;
  });
  const auto picture = makeSrgbImage(image);
  ASSERT_TRUE(picture);
  int mismatches = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The && raises the count only for a real mismatch, and it goes on counting after the messages
    // stop. Only the first four are printed, so a broken table does not flood the log with
    // thousands of lines.
    if (picture->pixels[i * 4] != srgbByte(samples[i]) && ++mismatches < 5) {
      ADD_FAILURE() << "sample " << samples[i] << " bits " << std::bit_cast<std::uint32_t>(samples[i]);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The picture by srgbByte of every sample, in the picture's channel order.
std::vector<std::uint8_t> formulaPicture(int width, int height, int channels,
                                         const std::function<float(int, int, int)>& sampleAt) {
  std::vector<std::uint8_t> bytes;
  // Picks the source channel for green and blue; red is always channel 0. One channel gives 0, 0,
  // 0, two give 0, 1, 0, three or four give 0, 1, 2. A fourth channel is never read, and alpha is
  // written as 255.
  const int green = channels == 1 ? 0 : 1;
  const int blue = channels <= 2 ? 0 : 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bytes.insert(bytes.end(), {srgbByte(sampleAt(x, y, 0)), srgbByte(sampleAt(x, y, green)),
                                 srgbByte(sampleAt(x, y, blue)), 255});
    }
  }
  return bytes;
}

// Eight samples at a time read their bytes from one entry per bucket of
// patterns: rows of every width from 1 to 24 and off the tile, one to four
// channels, with the samples at each byte's threshold and the three patterns
// on either side, the special values and samples past 1, byte for byte
// against srgbByte.
TEST(SrgbPicture, EightSamplesAtATime) {
  // Besides the special values the list holds NaN with its sign bit set and the floats directly
  // below and above 1.0, so that handling by bit pattern is tried with the sign bit set and at the
  // upper clamp.
  std::vector<float> samples = {kNaN, -kNaN, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), -0.0f, 0.0f,
                                std::numeric_limits<float>::denorm_min(), 1.0f, 1.5f, -0.25f,
                                std::bit_cast<float>(0x3F7FFFFFu), std::bit_cast<float>(0x3F800001u)};
  for (int b = 1; b <= 255; ++b) {
    // The count of patterns from 0 whose byte stays below b, by halving
    // steps: the first pattern giving b.
    std::uint32_t threshold = 0;
    // Each step asks about the last pattern of the next block of that size. If even that one stays
    // below b, the whole block does and is added. With steps 4, 2, 1 and a true threshold of 5:
    // pattern 3 is below, so 4; pattern 5 is not, so still 4; pattern 4 is below, so 5. Patterns
    // above 1.0 clamp to 255 and so never count as below.
    for (std::uint32_t step = 1u << 29; step != 0; step >>= 1) {
      if (srgbByte(std::bit_cast<float>(threshold + step - 1)) < b) threshold += step;
    }
    // Taking away 3 after adding d yields the offsets -3 to +3. The sum is unsigned but cannot
    // wrap, since even the threshold for byte 1, about 0.00015, has a pattern far above 3.
    for (std::uint32_t d = 0; d <= 6; ++d) samples.push_back(std::bit_cast<float>(threshold + d - 3));
  }
  core::BufferPool pool;
  std::vector<std::pair<int, int>> sizes;
  // Widths 1 to 24 give every remainder modulo eight, with zero to three full groups of eight
  // before it. Three rows show whether a leftover at the end of one row disturbs the start of the
  // next.
  for (int width = 1; width <= 24; ++width) sizes.emplace_back(width, 3);
  // The list has 12 + 255 * 7 = 1797 samples, while the largest of the small pictures holds 24 * 3
  // * 4 = 288 values and sees just the front of it. With 300 * 7 = 2100 values even at one
  // channel, this size reaches every sample.
  sizes.emplace_back(300, 7);
  for (int channels = 1; channels <= 4; ++channels) {
    for (const auto& size : sizes) {
      const int width = size.first;
      const int height = size.second;
      SCOPED_TRACE(::testing::Message() << width << " x " << height << ", " << channels << " channels");
      // Held as a std::function so that the picture under test and the expected bytes are made
      // from the very same samples.
      const std::function<float(int, int, int)> sampleAt = [&](int x, int y, int ch) {
        return samples[static_cast<std::size_t>((y * width + x) * channels + ch) % samples.size()];
      };
      const core::ImageBuffer image = testing::makeImage(pool, width, height, channels, sampleAt);
      const auto picture = makeSrgbImage(image);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->pixels, formulaPicture(width, height, channels, sampleAt));
    }
  }
}

// A loop that cuts [0, count) into seven uneven ranges and runs them on this
// thread, the last first.
void backwardsInRanges(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  // The cuts lie at count * k * k / 49, so the ranges grow towards the end. For 260 rows they are
  // 0, 5, 21, 47, 84, 132, 191 and 260. Running them last to first exposes code that needs rows in
  // order or expects ranges of equal size.
  std::vector<std::size_t> cuts = {0};
  for (std::size_t k = 1; k < 7; ++k) cuts.push_back(count * k * k / 49);
  cuts.push_back(count);
  // The test k-- > 0 runs the body with k from 6 down to 0 without an unsigned index dropping
  // below zero.
  for (std::size_t k = 7; k-- > 0;) {
    // Small counts make cuts coincide. For a count of 3 the cuts are 0, 0, 0, 0, 0, 1, 2, 3, which
    // leaves three ranges of one row; the empty ones are skipped, so the body always has something
    // to do.
    if (cuts[k] < cuts[k + 1]) body(cuts[k], cuts[k + 1]);
  }
}

// With a loop the picture is mapped and its rows encoded range by range, on
// the loop's threads: on sizes on and off the tile with one to four channels,
// samples at the bytes' thresholds and the special values, every byte matches
// srgbByte of its sample in the channel order of the picture, and the
// saliency request hands the service that same picture.
TEST(SrgbPicture, RowsSpreadOverALoop) {
  std::vector<float> samples = {kNaN, -kNaN, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), -0.0f, 0.0f,
                                std::numeric_limits<float>::denorm_min(), 1.0f, 1.5f, -0.25f};
  // Runs the sRGB curve backwards from the value halfway between bytes b - 1 and b, where rounding
  // changes over. For b = 128 that is 127.5 / 255 = 0.5, which gives ((0.5 + 0.055) / 1.055)^2.4,
  // about 0.214 in linear light.
  for (int b = 1; b <= 255; ++b) {
    const float at = (static_cast<float>(b) - 0.5f) / 255.0f;
    samples.push_back(at <= 0.04045f ? at / 12.92f : std::pow((at + 0.055f) / 1.055f, 2.4f));
  }
  struct Case {
    int width, height, channels;
  };
  core::BufferPool pool;
  for (const Case& c : {Case{1, 1, 1}, Case{300, 260, 2}, Case{257, 513, 3}, Case{600, 3, 4}, Case{256, 256, 4},
                        Case{13, 700, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", " << c.channels << " channels");
    const std::function<float(int, int, int)> sampleAt = [&](int x, int y, int ch) {
      // Different strides for column, row and channel keep neighbouring pixels and rows from
      // holding equal samples, so that a row written to the wrong place, or swapped channels,
      // changes the bytes.
      return samples[static_cast<std::size_t>(x * 7 + y * 31 + ch * 3) % samples.size()];
    };
    const core::ImageBuffer image = testing::makeImage(pool, c.width, c.height, c.channels, sampleAt);
    const std::vector<std::uint8_t> expected = formulaPicture(c.width, c.height, c.channels, sampleAt);
    const auto picture = makeSrgbImage(image, backwardsInRanges);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
    EXPECT_EQ(picture->pixels, expected);
    // A new fake for each size makes sure that lastImage comes from this request and not from the
    // size before. The saliency result is dropped on purpose: only the picture that reached the
    // backend matters here.
    auto fake = std::make_shared<FakeVisionBackend>();
    ScopedVisionBackend scope(fake);
    computeSaliency(image, 0, pool, backwardsInRanges);
    EXPECT_EQ(fake->lastImage.pixels, expected);
  }
}

// ---- pure helpers ---------------------------------------------------------

TEST(VisionHelpers, ResampleBilinear) {
  // Source values with their width and height, then the width and height to resample to.
  struct Case {
    std::vector<float> src;
    int sw, sh, dw, dh;
    std::vector<float> expected;
  };
  // First and last samples map onto each other: going from 2 to 3 wide, the outputs read positions
  // 0, 0.5 and 1. A target one wide takes the first sample, and an empty source gives zeros in the
  // full target size. The values are exact in binary, so plain equality is enough.
  const std::vector<Case> cases = {
      {{0.0f, 1.0f}, 2, 1, 3, 1, {0.0f, 0.5f, 1.0f}},
      {{0.0f, 1.0f}, 2, 1, 1, 1, {0.0f}},
      {{0.25f, 0.75f}, 2, 1, 2, 1, {0.25f, 0.75f}},
      {{}, 0, 1, 2, 2, {0.0f, 0.0f, 0.0f, 0.0f}},
      {{0.0f, 1.0f, 2.0f, 3.0f}, 2, 2, 3, 3, {0.0f, 0.5f, 1.0f, 1.0f, 1.5f, 2.0f, 2.0f, 2.5f, 3.0f}},
      {{4.0f}, 1, 1, 2, 2, {4.0f, 4.0f, 4.0f, 4.0f}},
      {{0.0f, 1.0f}, 1, 2, 1, 3, {0.0f, 0.5f, 1.0f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resampleBilinear(c.src, c.sw, c.sh, c.dw, c.dh), c.expected);
  }
  // A target without width yields an empty result even though a height of 5 was asked for.
  EXPECT_TRUE(resampleBilinear({1.0f}, 1, 1, 0, 5).empty());
}

TEST(VisionHelpers, Clamp01AndOneDecimal) {
  EXPECT_EQ(clamp01(1.7f), 1.0f);
  EXPECT_EQ(clamp01(-0.3f), 0.0f);
  EXPECT_EQ(clamp01(0.25f), 0.25f);
  // NaN turns into 1, not 0. The foreground mask test counts on the same outcome for a NaN in the
  // service's plane, while srgbByte maps NaN to 0.
  EXPECT_EQ(clamp01(kNaN), 1.0f);
  // German number formatting uses a decimal comma and dots between thousands. With that locale
  // active in the process, the formatter still has to print a point and no grouping, as in
  // 1234567.9. It is set after the clamp checks and stays until the test ends.
  testing::GermanProcessLocale german;
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{2.0, "2.0"}, Case{12.34, "12.3"}, Case{-0.5, "-0.5"}, Case{0.04, "0.0"},
                        Case{1234567.89, "1234567.9"}}) {
    EXPECT_EQ(nodes::detail::formatOneDecimal(c.value), c.text);
  }
}

// ---- the frame ------------------------------------------------------------

TEST_F(Fixture, InvalidImagesNeverReachTheService) {
  ScopedVisionBackend scope(fake);
  // Three separate ways to be invalid: a size without any tiles, real tiles under an unsupported
  // channel count, and real tiles under a width of 0. Each changes one thing only, so each check
  // is needed by itself.
  core::ImageBuffer noTiles;
  noTiles.desc.width = 10;
  noTiles.desc.height = 10;
  noTiles.desc.channels = 3;
  core::ImageBuffer fiveChannels = uniqueImage(4, 4, 3);
  fiveChannels.desc.channels = 5;
  core::ImageBuffer zeroWidth = uniqueImage(4, 4, 3);
  zeroWidth.desc.width = 0;
  // The list holds pointers because a braced list of images would copy each of them.
  for (const core::ImageBuffer* image : {&noTiles, &fiveChannels, &zeroWidth}) {
    EXPECT_EQ(detectFacesCached(*image).error, "Vision: invalid input image.");
    EXPECT_EQ(segmentPersons(*image, 1, pool).error, "Vision: invalid input image.");
    EXPECT_EQ(computeSaliency(*image, 0, pool).error, "Vision: invalid input image.");
    EXPECT_EQ(detectDocument(*image, 0.5f).error, "Vision: invalid input image.");
    EXPECT_FALSE(classifyImage(*image).ok);
  }
  // Counted once after all images and requests: the check has to come before the backend is
  // called, not merely override its answer.
  EXPECT_EQ(fake->calls, 0);
}

// No ScopedVisionBackend is opened here, so the requests meet the backend that is in place by
// default. All of them must report the same text.
TEST_F(Fixture, DefaultBackendIsUnavailableEverywhere) {
  const core::ImageBuffer image = uniqueImage(20, 10);
  const std::string text = "Vision: not available on this system.";
  const PersonMaskResult person = segmentPersons(image, 1, pool);
  EXPECT_FALSE(person.ok);
  EXPECT_EQ(person.error, text);
  EXPECT_EQ(person.mask.desc.width, 0);
  const ForegroundMaskResult subject = segmentForeground(image, 0, pool);
  EXPECT_FALSE(subject.ok);
  EXPECT_EQ(subject.error, text);
  EXPECT_EQ(detectFacesCached(image).error, text);
  const SaliencyResult saliency = computeSaliency(image, 1, pool);
  EXPECT_FALSE(saliency.ok);
  EXPECT_EQ(saliency.error, text);
  // Even a failed result carries a box, one that spans the full width, so a caller that uses it
  // without looking at ok gets the whole frame and not an empty area.
  EXPECT_EQ(saliency.boxWidth, 1.0f);
  EXPECT_EQ(detectHorizon(image).error, text);
  const DocumentDetectionResult document = detectDocument(image, 0.5f);
  EXPECT_FALSE(document.ok);
  EXPECT_EQ(document.error, text);
  EXPECT_EQ(classifyImage(image).error, text);
  EXPECT_EQ(recognizeAnimals(image).error, text);
}

TEST_F(Fixture, ExceptionsAndFailuresBecomeTexts) {
  ScopedVisionBackend scope(fake);
  const core::ImageBuffer image = uniqueImage(8, 8);
  // The answer is a function and not a stored value because two of the cases have to throw while
  // the request is running.
  struct Case {
    std::function<platform::ClassificationAnswer()> answer;
    std::string error;
  };
  // The texts by priority: the reason of a service exception, or "unknown exception" if it has
  // none; for a failed status the service's own description, or the fixed sentence of this request
  // when the description is empty.
  const std::vector<Case> cases = {
      {[]() -> platform::ClassificationAnswer { throw platform::VisionException("the reason"); },
       "Vision: the reason"},
      {[]() -> platform::ClassificationAnswer { throw platform::VisionException(); }, "Vision: unknown exception"},
      {[] {
         platform::ClassificationAnswer a;
         a.status = VisionStatus::Failed;
         a.errorDescription = "Zeitüberschreitung";
         return a;
       },
       "Vision: Zeitüberschreitung"},
      {[] {
         platform::ClassificationAnswer a;
         a.status = VisionStatus::Failed;
         return a;
       },
       "Vision: image classification failed."},
  };
  for (const Case& c : cases) {
    fake->classification = c.answer;
    const ClassificationResult r = classifyImage(image);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.labels.empty());
    EXPECT_EQ(r.error, c.error);
    // The lock is free again for the next caller.
    ASSERT_TRUE(visionMutex().try_lock());
    // A successful try_lock leaves the mutex held by the test, so it has to be given back before
    // the next case calls classifyImage, which takes the lock itself.
    visionMutex().unlock();
  }
  // Exceptions that are not the service's pass through, the lock released.
  fake->classification = []() -> platform::ClassificationAnswer { throw std::runtime_error("out of memory"); };
  // Only VisionException is turned into an error text. Others, such as this runtime_error, reach
  // the caller, so the lock has to be released during unwinding.
  EXPECT_THROW(classifyImage(image), std::runtime_error);
  ASSERT_TRUE(visionMutex().try_lock());
  visionMutex().unlock();
}

// ---- faces ----------------------------------------------------------------

platform::FaceLandmarkObservation rawFace(double x, double y, double w, double h) {
  // Builds a face in service coordinates, with the origin at the bottom left and y as the lower
  // edge. Roll, yaw and landmarks stay unset, and tests fill in what they need.
  platform::FaceLandmarkObservation f;
  f.boundingBox = {x, y, w, h};
  f.confidence = 0.9f;
  return f;
}

TEST_F(Fixture, FaceBoxesAndLandmarksAreFlipped) {
  ScopedVisionBackend scope(fake);
  fake->faces = [] {
    platform::FaceLandmarksAnswer a;
    a.status = VisionStatus::Performed;
    // The box flips by y = 1 - 0.2 - 0.4 = 0.4, with x and the size unchanged.
    platform::FaceLandmarkObservation f = rawFace(0.1, 0.2, 0.3, 0.4);
    f.roll = 0.25;
    f.yaw = -0.5;
    platform::FaceLandmarkRegions regions;
    // Landmarks are relative to the face box. Point (0, 0) is its lower left corner, x 0.1 and y 1
    // - 0.2 = 0.8; point (1, 1) is the upper right one, x 0.1 + 0.3 = 0.4 and y 1 - (0.2 + 0.4) =
    // 0.4.
    regions.leftEye = std::vector<platform::VisionPoint>{{0.0, 0.0}, {1.0, 1.0}};
    // A region that is present but has no points and one that was never set, such as the face
    // contour, must both come out as an empty list.
    regions.nose = std::vector<platform::VisionPoint>{};
    f.landmarks = regions;
    a.results.push_back(f);
    // With roll but no yaw the pair counts as missing: hasRollYaw is false and the roll of 0.3 is
    // reported as 0, not passed on alone.
    platform::FaceLandmarkObservation rollOnly = rawFace(0.5, 0.5, 0.1, 0.1);
    rollOnly.roll = 0.3;
    a.results.push_back(rollOnly);
    return a;
  };
  const FaceDetectionResult r = detectFacesCached(uniqueImage());
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.faces.size(), 2u);
  const FaceObservation& f = r.faces[0];
  EXPECT_FLOAT_EQ(f.x, 0.1f);
  EXPECT_FLOAT_EQ(f.y, 0.4f);
  EXPECT_FLOAT_EQ(f.width, 0.3f);
  EXPECT_FLOAT_EQ(f.height, 0.4f);
  EXPECT_TRUE(f.hasRollYaw);
  EXPECT_FLOAT_EQ(f.roll, 0.25f);
  EXPECT_FLOAT_EQ(f.yaw, -0.5f);
  ASSERT_EQ(f.leftEye.size(), 2u);
  EXPECT_FLOAT_EQ(f.leftEye[0].x, 0.1f);
  EXPECT_FLOAT_EQ(f.leftEye[0].y, 0.8f);
  EXPECT_FLOAT_EQ(f.leftEye[1].x, 0.4f);
  EXPECT_FLOAT_EQ(f.leftEye[1].y, 0.4f);
  EXPECT_TRUE(f.nose.empty());
  EXPECT_TRUE(f.faceContour.empty());
  EXPECT_FALSE(r.faces[1].hasRollYaw);
  EXPECT_EQ(r.faces[1].roll, 0.0f);
  EXPECT_EQ(r.faces[1].yaw, 0.0f);
}

TEST_F(Fixture, FaceCacheKeepsFourSuccessfulResults) {
  ScopedVisionBackend scope(fake);
  fake->faces = [] { return performed(platform::FaceLandmarksAnswer{}); };
  std::vector<core::ImageBuffer> images;
  for (int i = 0; i < 5; ++i) images.push_back(uniqueImage(16, 16));
  for (const core::ImageBuffer& image : images) EXPECT_TRUE(detectFacesCached(image).ok);
  EXPECT_EQ(fake->calls, 5);
  // Starts at the second picture on purpose. Asking for the first one here would detect it again
  // and push out another entry, which would spoil the counts that follow.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(detectFacesCached(images[i]).ok);
  EXPECT_EQ(fake->calls, 5);  // the second to fifth are still cached
  EXPECT_TRUE(detectFacesCached(images[0]).ok);
  EXPECT_EQ(fake->calls, 6);  // the first was evicted

  // A copy-on-write edit that restores the same values keeps the key.
  core::ImageBuffer edited = images[4];
  // Uses the newest of the five pictures. Its entry has to outlast two more insertions, the
  // repeated first picture and the edited one, and with four places it does.
  const float old = edited.pixel(3, 3, 1);
  edited.setPixel(3, 3, 1, 0.75f);
  const int before = fake->calls;
  detectFacesCached(edited);
  EXPECT_EQ(fake->calls, before + 1);
  // Putting the old value back has to find the entry made from images[4], so the key follows the
  // pixel values and not the identity of the buffer. The call count therefore stays where the edit
  // left it.
  edited.setPixel(3, 3, 1, old);
  detectFacesCached(edited);
  EXPECT_EQ(fake->calls, before + 1);
}

TEST_F(Fixture, FailedFaceDetectionIsNotCached) {
  ScopedVisionBackend scope(fake);
  const core::ImageBuffer image = uniqueImage(16, 16);
  // The same picture is asked for three times: an exception, a failed status, then a success. Had
  // either failure been stored, the later calls would get it back and the backend would not reach
  // three calls.
  fake->faces = []() -> platform::FaceLandmarksAnswer { throw platform::VisionException("busy"); };
  FaceDetectionResult r = detectFacesCached(image);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Vision: busy");
  fake->faces = [] {
    platform::FaceLandmarksAnswer a;
    a.status = VisionStatus::Failed;
    return a;
  };
  r = detectFacesCached(image);
  EXPECT_EQ(r.error, "Vision: face landmark detection failed.");
  fake->faces = [] {
    platform::FaceLandmarksAnswer a = performed(platform::FaceLandmarksAnswer{});
    a.results.push_back(rawFace(0, 0, 1, 1));
    return a;
  };
  r = detectFacesCached(image);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.faces.size(), 1u);
  EXPECT_EQ(fake->calls, 3);
}

// ---- segmentation ---------------------------------------------------------

TEST_F(Fixture, PersonMaskQualityAndPlane) {
  ScopedVisionBackend scope(fake);
  // Records the level of each request in order, to be compared once after the loop.
  std::vector<std::optional<std::int32_t>> levels;
  fake->persons = [&levels](const platform::PersonSegmentationRequest& request) {
    levels.push_back(request.qualityLevel);
    EXPECT_EQ(request.outputPixelFormat, platform::kPixelFormatOneComponent8);
    platform::PersonSegmentationAnswer a = performed(platform::PersonSegmentationAnswer{});
    // The one-row plane {0, 255} is stretched to the picture's 3 x 2, which gives 0, 0.5 and 1 in
    // both rows. The mask has four channels with the value in the colours and an alpha of 1,
    // although the input has only one channel.
    a.results.push_back(testing::bytePlane(2, 1, {0, 255}));
    return a;
  };
  const core::ImageBuffer image = uniqueImage(3, 2, 1);
  for (int quality : {0, 1, 2, 3, -1}) {
    const PersonMaskResult r = segmentPersons(image, quality, pool);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.mask.desc.width, 3);
    ASSERT_EQ(r.mask.desc.height, 2);
    ASSERT_EQ(r.mask.desc.channels, 4);
    for (int y = 0; y < 2; ++y) {
      EXPECT_FLOAT_EQ(r.mask.pixel(0, y, 0), 0.0f);
      EXPECT_FLOAT_EQ(r.mask.pixel(1, y, 1), 0.5f);
      EXPECT_FLOAT_EQ(r.mask.pixel(2, y, 2), 1.0f);
      EXPECT_EQ(r.mask.pixel(1, y, 3), 1.0f);
    }
  }
  // Quality runs opposite to the service's levels: 0 asks for level 2, 1 for level 1 and 2 for
  // level 0. Values outside 0 to 2 set no level at all, which leaves the choice to the service.
  EXPECT_EQ(levels, (std::vector<std::optional<std::int32_t>>{2, 1, 0, std::nullopt, std::nullopt}));

  struct Case {
    std::function<platform::PersonSegmentationAnswer(const platform::PersonSegmentationRequest&)> answer;
    std::string error;
  };
  const std::vector<Case> failures = {
      {[](const auto&) { return performed(platform::PersonSegmentationAnswer{}); },
       "Vision: person segmentation produced no result."},
      {[](const auto&) {
         platform::PersonSegmentationAnswer a = performed(platform::PersonSegmentationAnswer{});
         a.results.push_back(std::nullopt);
         return a;
       },
       "Vision: person segmentation returned no pixel buffer."},
      {[](const auto&) {
         platform::PersonSegmentationAnswer a = performed(platform::PersonSegmentationAnswer{});
         a.results.push_back(testing::bytePlane(0, 0, {}));
         return a;
       },
       "Vision: person segmentation produced no result."},
      {[](const auto&) {
         // Rows claimed that the bytes do not hold.
         platform::PersonSegmentationAnswer a = performed(platform::PersonSegmentationAnswer{});
         // A 4 x 4 byte plane needs 16 bytes and has 3. It has to be refused before resampling,
         // which would otherwise read past the end.
         a.results.push_back(testing::bytePlane(4, 4, {1, 2, 3}));
         return a;
       },
       "Vision: person segmentation produced no result."},
  };
  for (const Case& c : failures) {
    fake->persons = c.answer;
    const PersonMaskResult r = segmentPersons(image, 1, pool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    // A failure leaves no half-built mask behind.
    EXPECT_TRUE(r.mask.tiles.empty());
  }
}

TEST_F(Fixture, ForegroundInstances) {
  ScopedVisionBackend scope(fake);
  std::vector<std::vector<std::int64_t>> asked;
  fake->foreground = [&asked] {
    platform::ForegroundInstanceAnswer a = performed(platform::ForegroundInstanceAnswer{});
    platform::ForegroundInstanceObservation o;
    // The instance numbers come out of order so that the request for all of them shows whether
    // they are sorted.
    o.allInstances = {3, 1, 2};
    o.generateScaledMask = [&asked](const std::vector<std::int64_t>& instances) {
      asked.push_back(instances);
      platform::ScaledMaskAnswer m;
      // The plane has the picture's size, so no resampling blurs the clamping: 1.7 and NaN become
      // 1, -0.5 becomes 0, and 0.25 passes unchanged.
      m.pixelBuffer = testing::floatPlane(2, 2, {1.7f, kNaN, -0.5f, 0.25f});
      return m;
    };
    a.results.push_back(o);
    return a;
  };
  const core::ImageBuffer image = uniqueImage(2, 2);
  // A positive index selects one instance, and the service is asked for a mask of that one alone.
  // The count still reports all three.
  ForegroundMaskResult r = segmentForeground(image, 2, pool);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.instanceCount, 3);
  EXPECT_EQ(asked.back(), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(r.mask.pixel(0, 0, 0), 1.0f);
  EXPECT_EQ(r.mask.pixel(1, 0, 0), 1.0f);
  EXPECT_EQ(r.mask.pixel(0, 1, 0), 0.0f);
  EXPECT_EQ(r.mask.pixel(1, 1, 0), 0.25f);

  // Index 0 means all instances, passed in ascending order.
  r = segmentForeground(image, 0, pool);
  EXPECT_EQ(asked.back(), (std::vector<std::int64_t>{1, 2, 3}));
  const std::size_t askedBefore = asked.size();
  // An index above the highest instance is not an error: the result is ok with the true count but
  // without a mask, and the service is not asked to make one. A caller has to check the mask and
  // not only ok.
  r = segmentForeground(image, 4, pool);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.instanceCount, 3);
  EXPECT_TRUE(r.mask.tiles.empty());
  EXPECT_TRUE(r.error.empty());
  EXPECT_EQ(asked.size(), askedBefore);

  fake->foreground = [] {
    platform::ForegroundInstanceAnswer a;
    a.status = VisionStatus::Failed;
    return a;
  };
  r = segmentForeground(image, 0, pool);
  EXPECT_FALSE(r.ok);
  // The result replaces the one from before, so the count has to be back at 0 and not still at 3.
  EXPECT_EQ(r.instanceCount, 0);
  EXPECT_EQ(r.error, "Vision: foreground instance mask produced no result.");
}

// ---- saliency -------------------------------------------------------------

TEST_F(Fixture, SaliencyMapAndUnionBox) {
  ScopedVisionBackend scope(fake);
  std::vector<platform::SaliencyKind> kinds;
  fake->saliency = [&kinds](platform::SaliencyKind kind) {
    kinds.push_back(kind);
    platform::SaliencyAnswer a = performed(platform::SaliencyAnswer{});
    platform::SaliencyObservation o;
    o.pixelBuffer = testing::bytePlane(2, 1, {255, 0});
    // The union reaches from x 0.1 to 0.9 and from y 0.2 to 1.0, counted from the bottom. Flipped,
    // its top is 1 - 1.0 = 0 and its size 0.8 x 0.8.
    o.salientObjects = {{0.1, 0.2, 0.2, 0.2}, {0.6, 0.5, 0.3, 0.5}};  // the second reaches the top
    a.results.push_back(o);
    return a;
  };
  const core::ImageBuffer image = uniqueImage(3, 1, 2);
  // Kind 0 asks for attention and 1 for objectness, as the recorded kinds confirm after the loop.
  for (std::uint32_t kind : {0u, 1u}) {
    const SaliencyResult r = computeSaliency(image, kind, pool);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.heatMap.desc.width, 3);
    EXPECT_EQ(r.heatMap.desc.channels, 4);
    EXPECT_EQ(r.heatMap.pixel(0, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(r.heatMap.pixel(1, 0, 1), 0.5f);
    EXPECT_EQ(r.heatMap.pixel(2, 0, 2), 0.0f);
    EXPECT_EQ(r.heatMap.pixel(2, 0, 3), 1.0f);
    EXPECT_TRUE(r.hasSalientBox);
    EXPECT_FLOAT_EQ(r.boxX, 0.1f);
    EXPECT_FLOAT_EQ(r.boxY, 0.0f);
    EXPECT_FLOAT_EQ(r.boxWidth, 0.8f);
    EXPECT_FLOAT_EQ(r.boxHeight, 0.8f);
  }
  EXPECT_EQ(kinds, (std::vector<platform::SaliencyKind>{platform::SaliencyKind::Attention,
                                                          platform::SaliencyKind::Objectness}));

  struct Case {
    std::function<platform::SaliencyAnswer()> answer;
    bool ok;
    std::string error;
  };
  // Makes an answer with the given plane and no salient objects. The buffer is captured by value
  // because the returned function runs after this call has ended.
  const auto withBuffer = [](std::optional<platform::VisionPixelBuffer> buffer) {
    return [buffer] {
      platform::SaliencyAnswer a = performed(platform::SaliencyAnswer{});
      a.results.push_back({buffer, {}});
      return a;
    };
  };
  platform::VisionPixelBuffer other = testing::bytePlane(1, 1, {9});
  // Only the format differs from a usable byte plane, so the refusal can come from nothing else.
  other.pixelFormat = 0x42475241;  // 'BGRA'
  const std::vector<Case> cases = {
      {withBuffer(testing::bytePlane(1, 1, {128})), true, ""},
      {withBuffer(testing::floatPlane(1, 1, {2.5f})), true, ""},
      {withBuffer(std::nullopt), false, "Vision: saliency request returned no usable pixel buffer."},
      {withBuffer(other), false, "Vision: saliency request returned no usable pixel buffer."},
      {[] { return performed(platform::SaliencyAnswer{}); }, false, "Vision: saliency request produced no result."},
      {[] {
         platform::SaliencyAnswer a;
         a.status = VisionStatus::NotCreated;
         return a;
       },
       false, "Vision: could not create the saliency request."},
      {[] {
         platform::SaliencyAnswer a;
         a.status = VisionStatus::Failed;
         return a;
       },
       false, "Vision: saliency request failed."},
  };
  for (const Case& c : cases) {
    fake->saliency = [&c](platform::SaliencyKind) { return c.answer(); };
    const SaliencyResult r = computeSaliency(image, 0, pool);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    // No case has salient objects, so the box falls back to the whole frame, in successes and
    // failures alike.
    EXPECT_FALSE(r.hasSalientBox);
    EXPECT_EQ(r.boxX, 0.0f);
    EXPECT_EQ(r.boxHeight, 1.0f);
    if (r.ok) {
      // Chiefly meant for the float plane with 2.5, which has to be clamped; the byte plane holds
      // 128 / 255, about 0.5.
      EXPECT_LE(r.heatMap.pixel(0, 0, 0), 1.0f);
    }
  }
}

// ---- horizon and documents ------------------------------------------------

TEST_F(Fixture, HorizonAngle) {
  ScopedVisionBackend scope(fake);
  const core::ImageBuffer image = uniqueImage(4, 4);
  fake->horizon = [] {
    platform::HorizonAnswer a = performed(platform::HorizonAnswer{});
    // The service answers in radians, and the first angle counts: half of pi gives 90 degrees, and
    // the 0.1 after it is ignored.
    a.angles = {3.141592653589793 / 2.0, 0.1};
    return a;
  };
  HorizonResult r = detectHorizon(image);
  EXPECT_TRUE(r.ok);
  EXPECT_DOUBLE_EQ(r.angleDegrees, 90.0);
  fake->horizon = [] { return performed(platform::HorizonAnswer{}); };
  r = detectHorizon(image);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.angleDegrees, 0.0);
  EXPECT_EQ(r.error, "Vision: horizon detection produced no result.");
}

// Takes the corners in the order of the service's labels: top left, top right, bottom right,
// bottom left. The labels may be wrong, which is what the corner test uses.
platform::RectangleObservation labelled(platform::VisionPoint a, platform::VisionPoint b, platform::VisionPoint c,
                                        platform::VisionPoint d, float confidence) {
  return {a, b, c, d, confidence};
}

TEST_F(Fixture, DocumentCornersInPositionOrder) {
  // Service coordinates (origin bottom left) of a quad whose labels are
  // shifted by one: what it calls top-left is the top-right corner.
  const platform::VisionPoint tl{0.1, 0.9}, tr{0.8, 0.85}, br{0.9, 0.2}, bl{0.2, 0.1};
  // One quad under three labellings: correct, shifted forward and shifted back. All must give the
  // same corners, clockwise from the top left, with y flipped, so that 0.9 from the bottom becomes
  // 0.1 from the top.
  for (const platform::RectangleObservation& o :
       {labelled(tl, tr, br, bl, 1.0f), labelled(tr, br, bl, tl, 1.0f), labelled(bl, tl, tr, br, 1.0f)}) {
    const DocumentQuad q = quadFromRectangleObservation(o);
    EXPECT_DOUBLE_EQ(q.corners[0].x, 0.1);
    EXPECT_DOUBLE_EQ(q.corners[0].y, 0.1);
    EXPECT_DOUBLE_EQ(q.corners[1].x, 0.8);
    EXPECT_DOUBLE_EQ(q.corners[1].y, 1.0 - 0.85);
    EXPECT_DOUBLE_EQ(q.corners[2].x, 0.9);
    EXPECT_DOUBLE_EQ(q.corners[2].y, 0.8);
    EXPECT_DOUBLE_EQ(q.corners[3].x, 0.2);
    EXPECT_DOUBLE_EQ(q.corners[3].y, 0.9);
  }
}

TEST_F(Fixture, DocumentFallsBackToRectangles) {
  ScopedVisionBackend scope(fake);
  const core::ImageBuffer image = uniqueImage(4, 4);
  // The document answer has confidence 0.4 and the rectangle 0.3, with different corners, so each
  // result shows which request it came from.
  const platform::RectangleObservation square = labelled({0, 1}, {1, 1}, {1, 0}, {0, 0}, 0.4f);
  const platform::RectangleObservation inner = labelled({0.25, 0.75}, {0.75, 0.75}, {0.75, 0.25}, {0.25, 0.25}, 0.3f);
  std::vector<float> asked;
  fake->document = [&] {
    platform::RectangleAnswer a = performed(platform::RectangleAnswer{});
    a.results.push_back(square);
    return a;
  };
  fake->rectangles = [&](const platform::RectangleRequest& request) {
    asked.push_back(request.minimumConfidence);
    EXPECT_EQ(request.maximumObservations, 1);
    platform::RectangleAnswer a = performed(platform::RectangleAnswer{});
    a.results.push_back(inner);
    return a;
  };
  DocumentDetectionResult r = detectDocument(image, 0.4f);  // equal confidence is taken
  EXPECT_TRUE(r.ok && r.found);
  EXPECT_FLOAT_EQ(r.confidence, 0.4f);
  EXPECT_DOUBLE_EQ(r.corners.corners[2].x, 1.0);
  EXPECT_TRUE(asked.empty());
  // Now 0.4 is too low and the rectangle request steps in. Its 0.3 is accepted although it lies
  // below 0.5: the limit is handed to the service as minimumConfidence and not applied again to
  // the answer.
  r = detectDocument(image, 0.5f);
  EXPECT_TRUE(r.ok && r.found);
  EXPECT_FLOAT_EQ(r.confidence, 0.3f);
  EXPECT_DOUBLE_EQ(r.corners.corners[0].x, 0.25);
  EXPECT_EQ(asked, std::vector<float>{0.5f});

  // Failed or empty requests mean "no document", not a failure.
  fake->document = [] {
    platform::RectangleAnswer a;
    a.status = VisionStatus::Failed;
    a.errorDescription = "nope";
    return a;
  };
  fake->rectangles = [](const platform::RectangleRequest&) { return performed(platform::RectangleAnswer{}); };
  r = detectDocument(image, 0.5f);
  // The description "nope" is dropped as well: ok stays true, found is false, and corners and
  // confidence keep their zeros. Callers tell the two outcomes apart by found.
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.confidence, 0.0f);
  EXPECT_EQ(r.corners.corners[1].x, 0.0);
  EXPECT_TRUE(r.error.empty());
}

TEST(DocumentQuadGeometry, GrowAndOutputSize) {
  DocumentQuad unit;
  unit.corners[0] = {0, 0};
  unit.corners[1] = {1, 0};
  unit.corners[2] = {1, 1};
  unit.corners[3] = {0, 1};
  // Each corner moves outwards from the centre by the margin. From (0.5, 0.5) corner 0 lies along
  // the diagonal, so a margin of 0.1 shifts x and y by 0.1 / sqrt(2), about 0.0707 each.
  const DocumentQuad grown = growQuad(unit, 0.1);
  const double step = 0.1 / std::sqrt(2.0);
  EXPECT_NEAR(grown.corners[0].x, -step, 1e-12);
  EXPECT_NEAR(grown.corners[0].y, -step, 1e-12);
  EXPECT_NEAR(grown.corners[2].x, 1.0 + step, 1e-12);
  EXPECT_NEAR(grown.corners[3].y, 1.0 + step, 1e-12);
  // A margin of zero or less leaves the quad as it is; a negative one does not shrink it.
  for (double margin : {0.0, -0.2}) EXPECT_EQ(growQuad(unit, margin).corners[1].x, 1.0);
  // The four corners average to (0.5, 0.5), which is where corner 0 lies. It has no direction to
  // move in, and dividing by its distance of zero would give NaN, so it has to stay put.
  DocumentQuad atCentre = unit;
  atCentre.corners[0] = {0.5, 0.5};
  atCentre.corners[2] = {0.5, 0.5};
  atCentre.corners[1] = {0.5, 0.0};
  atCentre.corners[3] = {0.5, 1.0};
  EXPECT_EQ(growQuad(atCentre, 0.1).corners[0].x, 0.5);

  DocumentQuad rect;
  rect.corners[0] = {10, 20};
  rect.corners[1] = {110, 20};
  rect.corners[2] = {110, 70};
  rect.corners[3] = {10, 70};
  // The size comes from the side lengths: 110 - 10 = 100 wide and 70 - 20 = 50 high.
  EXPECT_EQ(quadOutputSize(rect), (std::pair<double, double>{100.0, 50.0}));
  // With all corners in one place the sides have length 0, and the size is raised to 1 x 1, so an
  // output picture never has an empty side.
  DocumentQuad point;
  for (auto& p : point.corners) p = {3, 3};
  EXPECT_EQ(quadOutputSize(point), (std::pair<double, double>{1.0, 1.0}));
  // A NaN corner makes the top edge's length NaN as well. The lower limit has to catch it too,
  // which depends on how the comparison is written, since every ordered comparison with NaN is
  // false.
  point.corners[1].x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(quadOutputSize(point).first, 1.0);
}

// ---- classification and animals -------------------------------------------

TEST_F(Fixture, ClassificationKeepsEveryLabel) {
  ScopedVisionBackend scope(fake);
  fake->classification = [] {
    platform::ClassificationAnswer a = performed(platform::ClassificationAnswer{});
    // A confidence of 0 is no reason to drop a label, the service's order is kept without sorting,
    // and text outside ASCII comes through unchanged.
    a.results = {{"sky", 0.2f}, {"dog", 0.0f}, {"größe", 0.9f}};
    return a;
  };
  const ClassificationResult r = classifyImage(uniqueImage(4, 4));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.labels.size(), 3u);
  EXPECT_EQ(r.labels[1].identifier, "dog");
  EXPECT_EQ(r.labels[1].confidence, 0.0f);
  EXPECT_EQ(r.labels[2].identifier, "größe");
}

TEST_F(Fixture, AnimalsAreFlippedAndUnlabelledOnesLeftOut) {
  ScopedVisionBackend scope(fake);
  fake->animals = [] {
    platform::AnimalAnswer a = performed(platform::AnimalAnswer{});
    // The first label names the animal, so "Cat" with 0.8 and not "Dog". The box flips to y = 1 -
    // 0.1 - 0.3 = 0.6.
    a.results.push_back({{0.2, 0.1, 0.4, 0.3}, {{"Cat", 0.8f}, {"Dog", 0.1f}}});
    a.results.push_back({{0.0, 0.0, 0.1, 0.1}, {}});
    a.results.push_back({{0.5, 0.5, 0.5, 0.5}, {{"Dog", 0.6f}}});
    return a;
  };
  AnimalRecognitionResult r = recognizeAnimals(uniqueImage(4, 4));
  ASSERT_TRUE(r.ok);
  // The second observation has no label and is left out, so index 1 below is the third one the
  // service returned.
  ASSERT_EQ(r.animals.size(), 2u);
  EXPECT_FLOAT_EQ(r.animals[0].x, 0.2f);
  EXPECT_FLOAT_EQ(r.animals[0].y, 0.6f);
  EXPECT_FLOAT_EQ(r.animals[0].width, 0.4f);
  EXPECT_EQ(r.animals[0].label, "Cat");
  EXPECT_FLOAT_EQ(r.animals[0].confidence, 0.8f);
  EXPECT_EQ(r.animals[1].label, "Dog");

  // NotCreated and Failed each have their own sentence. Neither answer has a description, so the
  // fixed texts appear.
  fake->animals = [] {
    platform::AnimalAnswer a;
    a.status = VisionStatus::NotCreated;
    return a;
  };
  r = recognizeAnimals(uniqueImage(4, 4));
  EXPECT_EQ(r.error, "Vision: could not create the animal-recognition request.");
  fake->animals = [] {
    platform::AnimalAnswer a;
    a.status = VisionStatus::Failed;
    return a;
  };
  EXPECT_EQ(recognizeAnimals(uniqueImage(4, 4)).error, "Vision: animal recognition failed.");
}

}  // namespace
}  // namespace velto::vision
