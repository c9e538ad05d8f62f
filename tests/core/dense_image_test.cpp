#include "core/dense_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "core/fresh_vector.h"
#include "platform/fresh_memory.h"
#include "tests/core/pixel_test_context.h"

namespace velto::nodes::detail {
namespace {

using testing::PixelTestContext;

float keysRef(float t) {
  t = std::fabs(t);
  if (t < 1) return 1.5f * t * t * t - 2.5f * t * t + 1;
  if (t < 2) return -0.5f * t * t * t + 2.5f * t * t - 4 * t + 2;
  return 0;
}

TEST(DenseImageTest, CopiesEveryPixelAcrossTiles) {
  PixelTestContext ctx;
  const auto img = ctx.image(300, 260, 3, [](int x, int y, int c) { return x + 1000.0f * y + 0.25f * c; });
  const DenseImage dense(img);
  ASSERT_EQ(dense.width, 300);
  ASSERT_EQ(dense.height, 260);
  ASSERT_EQ(dense.channels, 3);
  ASSERT_EQ(dense.pixels.size(), 300u * 260u * 3u);
  for (int y : {0, 255, 256, 259})
    for (int x : {0, 255, 256, 299})
      for (int c = 0; c < 3; ++c) EXPECT_EQ(dense.pixels[(y * 300 + x) * 3 + c], img.pixel(x, y, c));
}

TEST(DenseImageTest, IntegerPositionsAndOutsidePositionsHitPixels) {
  PixelTestContext ctx;
  const auto img = ctx.image(5, 4, 2, [](int x, int y, int c) { return x * 3.0f + y * 17.0f + c; });
  const DenseImage dense(img);
  for (int method : {0, 1, 2}) {
    float out[2];
    sampleDenseImage(dense, method, out, 3.0, 2.0);
    EXPECT_EQ(out[0], img.pixel(3, 2, 0)) << method;
    EXPECT_EQ(out[1], img.pixel(3, 2, 1)) << method;
    sampleDenseImage(dense, method, out, -5.0, -5.0);
    EXPECT_EQ(out[0], img.pixel(0, 0, 0)) << method;
    sampleDenseImage(dense, method, out, 15.0, 0.0);
    EXPECT_EQ(out[0], img.pixel(4, 0, 0)) << method;
  }
  float out[2];
  sampleDenseImage(dense, 0, out, 4.5, 1.0);  // last column blended with itself
  EXPECT_EQ(out[0], img.pixel(4, 1, 0));
}

TEST(DenseImageTest, NearestRoundsHalfAwayFromZero) {
  PixelTestContext ctx;
  const auto img = ctx.image(5, 1, 1, [](int x, int, int) { return static_cast<float>(x); });
  const DenseImage dense(img);
  float v;
  sampleDenseImage(dense, 2, &v, 2.5, 0.0);
  EXPECT_EQ(v, 3.0f);
  sampleDenseImage(dense, 2, &v, -0.5, 0.0);
  EXPECT_EQ(v, 0.0f);
  sampleDenseImage(dense, 2, &v, 1.49, 0.0);
  EXPECT_EQ(v, 1.0f);
}

TEST(DenseImageTest, BilinearAndBicubicMatchScalarReference) {
  PixelTestContext ctx;
  const auto img = ctx.image(6, 5, 1, [](int x, int y, int) { return std::sin(0.9f * x) + 0.3f * y * y; });
  const DenseImage dense(img);
  auto p = [&](int x, int y) { return img.pixel(std::clamp(x, 0, 5), std::clamp(y, 0, 4), 0); };
  for (double x : {0.25, 1.5, 3.75, 4.9}) {
    for (double y : {0.1, 2.5, 3.6}) {
      const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
      const float fx = static_cast<float>(x - ix), fy = static_cast<float>(y - iy);
      const float bil = (p(ix, iy) * (1 - fx) + p(ix + 1, iy) * fx) * (1 - fy) +
                        (p(ix, iy + 1) * (1 - fx) + p(ix + 1, iy + 1) * fx) * fy;
      float cub = 0;
      for (int j = -1; j <= 2; ++j) {
        float row = 0;
        for (int i = -1; i <= 2; ++i) row += keysRef(fx - i) * p(ix + i, iy + j);
        cub += keysRef(fy - j) * row;
      }
      for (int code : {0, 3, -1}) {
        float v;
        sampleDenseImage(dense, code, &v, x, y);
        EXPECT_NEAR(v, bil, 1e-5) << x << "," << y << " code " << code;
      }
      float v;
      sampleDenseImage(dense, 1, &v, x, y);
      EXPECT_NEAR(v, cub, 1e-5) << x << "," << y;
    }
  }
}

TEST(DenseImageTest, BicubicOvershootsAtHardEdge) {
  PixelTestContext ctx;
  const auto img = ctx.image(6, 1, 1, [](int x, int, int) { return x < 3 ? 0.0f : 1.0f; });
  const DenseImage dense(img);
  float lo, hi;
  sampleDenseImage(dense, 1, &lo, 1.6, 0.0);
  sampleDenseImage(dense, 1, &hi, 3.4, 0.0);
  EXPECT_LT(lo, 0.0f);
  EXPECT_GT(hi, 1.0f);
}

TEST(DenseImageTest, HostilePositionsAndImages) {
  PixelTestContext ctx;
  const auto img = ctx.image(4, 3, 4, [](int x, int y, int c) { return x + y + 0.1f * c; });
  const DenseImage dense(img);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  float out[4];
  for (int method : {0, 1, 2}) {
    sampleDenseImage(dense, method, out, 1e300, -1e300);
    EXPECT_EQ(out[3], img.pixel(3, 0, 3)) << method;
    sampleDenseImage(dense, method, out, inf, 1.0);  // the right edge, no crash
    EXPECT_EQ(out[0], img.pixel(3, 1, 0)) << method;
    sampleDenseImage(dense, method, out, nan, nan);  // defined, no crash
  }
  DenseImage none;
  out[0] = 42.0f;
  sampleDenseImage(none, 0, out, 0.0, 0.0);
  EXPECT_EQ(out[0], 42.0f);

  core::ImageDesc desc;
  desc.channels = 2;
  const DenseImage empty{core::ImageBuffer(desc, ctx.pool)};
  EXPECT_TRUE(empty.pixels.empty());
  EXPECT_EQ(denseSampleCount(0, 5, 1), 0u);
  EXPECT_THROW(denseSampleCount(std::numeric_limits<std::int64_t>::max(), 4, 4), std::bad_alloc);
}

TEST(DenseImageTest, FreshVectorsAreZerosAndPreparingKeepsContents) {
  // Sizes around the point where the memory is prepared, and one that is not
  // a whole number of pages.
  for (std::size_t count : {std::size_t{0}, std::size_t{1000}, std::size_t{3} << 20, (std::size_t{3} << 20) + 7}) {
    const std::vector<float> v = freshSampleVector(count);
    ASSERT_EQ(v.size(), count);
    EXPECT_EQ(std::count(v.begin(), v.end(), 0.0f), static_cast<std::ptrdiff_t>(count));
  }
  // Preparing a buffer already written, at an odd offset, changes nothing.
  std::vector<float> written((std::size_t{5} << 20) + 3);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<float>(i % 977);
  const std::vector<float> before = written;
  platform::prepareLargeBuffer(written.data() + 1, (written.size() - 2) * sizeof(float));
  platform::prepareLargeBuffer(nullptr, std::size_t{1} << 30);
  EXPECT_EQ(written, before);
}

// The pages mapped piece by piece on several threads: contents unchanged,
// every piece of the loop's range run once, fresh vectors all zeros.
TEST(DenseImageTest, PreparingOnSeveralThreadsKeepsContents) {
  std::size_t pieces = 0;
  std::atomic<std::size_t> ran{0};
  const platform::PageLoop threads = [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    pieces = count;
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < count; ++i) {
      running.emplace_back([&, i] {
        body(i, i + 1);
        ran.fetch_add(1);
      });
    }
    for (std::thread& t : running) t.join();
  };
  std::vector<float> written((std::size_t{5} << 20) + 3);  // 20 MiB, not page-aligned
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<float>(i % 977);
  const std::vector<float> before = written;
  platform::prepareLargeBuffer(written.data() + 1, (written.size() - 2) * sizeof(float), threads);
  EXPECT_EQ(written, before);
  EXPECT_GE(pieces, 2u);
  EXPECT_EQ(ran.load(), pieces);

  // Too small to bother: no loop; no loop given: done on the calling thread.
  pieces = 0;
  platform::prepareLargeBuffer(written.data(), std::size_t{1} << 20, threads);
  EXPECT_EQ(pieces, 0u);
  platform::prepareLargeBuffer(written.data(), written.size() * sizeof(float), platform::PageLoop());
  EXPECT_EQ(written, before);

  const std::vector<float> zeros = core::freshVector<float>((std::size_t{3} << 20) + 5, threads);
  EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0.0f), static_cast<std::ptrdiff_t>(zeros.size()));
}

// The pages in pieces mapped by the caller: pieces in ascending order that
// reach the buffer's last whole page, mapped in any order without changing its contents; none for a
// buffer too small to bother or without memory.
TEST(DenseImageTest, BufferPiecesMappedInAnyOrderKeepContents) {
  struct Case {
    const char* name;
    std::size_t offset, samples;  // where the buffer begins in the vector, its length
    bool pieces;
  };
  std::vector<float> written((std::size_t{9} << 20) + 3);  // 36 MiB
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<float>(i % 977);
  const std::vector<float> before = written;
  for (const Case& c : {Case{"odd offset, many huge pages", 1, written.size() - 2, true},
                        Case{"just above the least", 3, (std::size_t{1} << 20) + 5, true},
                        Case{"too small", 0, std::size_t{1} << 19, false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t bytes = c.samples * sizeof(float);
    const platform::LargeBufferPieces pieces(written.data() + c.offset, bytes);
    ASSERT_EQ(pieces.count() > 0, c.pieces);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < pieces.count(); ++i) {
      EXPECT_GT(pieces.end(i), previous) << "piece " << i;
      previous = pieces.end(i);
    }
    // The last piece ends at the buffer's last whole page.
    EXPECT_LE(previous, bytes);
    if (c.pieces) {
      EXPECT_LT(bytes - previous, std::size_t{64} << 10);
    }
    for (std::size_t i = pieces.count(); i-- > 0;) pieces.map(i);
    EXPECT_EQ(written, before);
  }
  EXPECT_EQ(platform::LargeBufferPieces(nullptr, std::size_t{1} << 30).count(), 0u);
}

}  // namespace
}  // namespace velto::nodes::detail
