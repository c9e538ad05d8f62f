#include "nodes/io/decode_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/buffer_pool.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

// Stored sample (x, y, c), unique per pixel and channel.
float storedSample(int x, int y, int c) { return static_cast<float>((y * 1000 + x) * 4 + c); }

void fillRow(int y, float* row, int width) {
  for (int x = 0; x < width; ++x) {
    for (int c = 0; c < 4; ++c) row[x * 4 + c] = storedSample(x, y, c);
  }
}

// Two tile columns and two bands of rows, both with a partial edge.
constexpr int kWidth = 300;
constexpr int kHeight = 260;

TEST(DecodeTarget, TilesHoldTheRowsTurnedAsTheInterleavedImageIs) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  DecodedImage stored;
  {
    DecodeTarget target(stored);
    target.start(kWidth, kHeight);
    target.writeRows(nullptr, [](int y, float* row) { fillRow(y, row, kWidth); });
  }
  core::BufferPool pool;  // tiles come back for the next round
  for (runtime::EvalContext* context : {static_cast<runtime::EvalContext*>(nullptr),
                                        static_cast<runtime::EvalContext*>(&ctx)}) {
    for (int orientation = 0; orientation <= 9; ++orientation) {
      SCOPED_TRACE(::testing::Message() << "orientation " << orientation << (context ? " in bands" : " inline"));
      core::ImageBuffer tiled;
      DecodeTarget target(tiled, pool, orientation);
      target.start(kWidth, kHeight);
      // Rows handed over in two runs, as a reader that reads the file in bands does.
      target.writeRows(context, 0, 100, [](int y, float* row) { fillRow(y, row, kWidth); });
      target.writeRows(context, 100, kHeight, [](int y, float* row) { fillRow(y, row, kWidth); });
      target.finish();
      test::expectTilesHoldPixels(tiled, applyExifOrientation(DecodedImage(stored), orientation));
    }
  }
}

TEST(DecodeTarget, StartingAgainReplacesTheImageAndFinishFillsUntouchedTiles) {
  core::BufferPool pool;
  core::ImageBuffer tiled;
  DecodeTarget target(tiled, pool, 1);
  target.start(600, 600);
  target.writeRows(nullptr, [](int y, float* row) { fillRow(y, row, 600); });
  // A reader that falls back to another road starts over at its own size.
  target.start(kWidth, kHeight);
  target.writeRows(nullptr, 0, 10, [](int y, float* row) { fillRow(y, row, kWidth); });
  target.finish();
  DecodedImage expected{kWidth, kHeight, std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight * 4, 0.0f)};
  for (int y = 0; y < 10; ++y) fillRow(y, expected.pixels.data() + static_cast<std::size_t>(y) * kWidth * 4, kWidth);
  test::expectTilesHoldPixels(tiled, expected);
}

TEST(DecodeTarget, ASinkGetsEveryStoredRowAndZerosForRowsNoReaderFilled) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  for (runtime::EvalContext* context : {static_cast<runtime::EvalContext*>(nullptr),
                                        static_cast<runtime::EvalContext*>(&ctx)}) {
    SCOPED_TRACE(context ? "in bands" : "inline");
    test::GatheredRows rows;
    {
      DecodeTarget target(rows.sink, {});
      target.start(600, 600);
      target.writeRows(context, [](int y, float* row) { fillRow(y, row, 600); });
      // A reader that falls back to another road starts over at its own
      // size, and this one leaves rows 100 to 119 and the last row unfilled.
      target.start(kWidth, kHeight);
      target.writeRows(context, 0, 100, [](int y, float* row) { fillRow(y, row, kWidth); });
      target.writeRows(context, 120, kHeight - 1, [](int y, float* row) { fillRow(y, row, kWidth); });
      target.finish();
    }
    DecodedImage expected{kWidth, kHeight,
                          std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight * 4, 0.0f)};
    for (int y = 0; y < kHeight - 1; ++y) {
      if (y < 100 || y >= 120) fillRow(y, expected.pixels.data() + static_cast<std::size_t>(y) * kWidth * 4, kWidth);
    }
    ASSERT_EQ(rows.image.width, kWidth);
    ASSERT_EQ(rows.image.height, kHeight);
    EXPECT_EQ(rows.image.pixels, expected.pixels);
    EXPECT_EQ(rows.arrivals, std::vector<int>(kHeight, 1));
  }
}

TEST(DecodeTarget, FinishedBandsHandTheirSourcePagesBack) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
  // A source of whole pages whose rows are one page each.
  constexpr int kRows = 300;
  const std::size_t rowBytes = page;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> source(
      static_cast<std::uint8_t*>(std::aligned_alloc(page, rowBytes * kRows)), &std::free);
  ASSERT_NE(source, nullptr);
  const int width = static_cast<int>(rowBytes / 16);
  const auto fill = [&](int y, float* row) {
    std::memcpy(row, source.get() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
  };
  const auto rowIsZero = [&](int y) {
    const std::uint8_t* at = source.get() + static_cast<std::size_t>(y) * rowBytes;
    for (std::size_t i = 0; i < rowBytes; ++i) {
      if (at[i] != 0) return false;
    }
    return true;
  };

  std::memset(source.get(), 7, rowBytes * kRows);
  DecodedImage interleaved;
  DecodeTarget keeps(interleaved);
  keeps.start(width, kRows);
  keeps.writeRows(nullptr, fill, {{source.get(), rowBytes}});
  EXPECT_FALSE(rowIsZero(0));  // an interleaved image is whole from the start: nothing to gain
  EXPECT_EQ(interleaved.pixels.size(), static_cast<std::size_t>(width) * kRows * 4);

  core::BufferPool pool;
  core::ImageBuffer tiled;
  DecodeTarget target(tiled, pool, 1);
  target.start(width, kRows);
  target.writeRows(nullptr, 0, 256, fill, {{source.get(), rowBytes}});
  EXPECT_TRUE(rowIsZero(0));
  EXPECT_TRUE(rowIsZero(255));
  EXPECT_FALSE(rowIsZero(256));  // not read yet: kept
  target.writeRows(nullptr, 256, kRows, fill, {{source.get(), rowBytes}});
  target.finish();
  EXPECT_TRUE(rowIsZero(kRows - 1));
  test::expectTilesHoldPixels(tiled, interleaved);

  // Rows going to a sink hand their source back band by band as well.
  std::memset(source.get(), 7, rowBytes * kRows);
  test::GatheredRows rows;
  DecodeTarget toSink(rows.sink);
  toSink.start(width, kRows);
  toSink.writeRows(nullptr, 0, 256, fill, {{source.get(), rowBytes}});
  EXPECT_TRUE(rowIsZero(0));
  EXPECT_TRUE(rowIsZero(255));
  EXPECT_FALSE(rowIsZero(256));
  toSink.writeRows(nullptr, 256, kRows, fill, {{source.get(), rowBytes}});
  toSink.finish();
  EXPECT_TRUE(rowIsZero(kRows - 1));
  EXPECT_EQ(rows.image.pixels, interleaved.pixels);
}

}  // namespace
}  // namespace velto::nodes::detail
