#include "platform/heif_stream_sizes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tests/io/heif_stream_builders.h"

namespace velto::platform {
namespace {

using namespace velto::testing::heif;
using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The sizes the codec allocates.
Sizes asPairs(const std::vector<CodedPicture>& pictures) {
  Sizes out;
  for (const CodedPicture& p : pictures) out.emplace_back(p.allocated.width, p.allocated.height);
  return out;
}

Sizes hevcSizes(const Bytes& config, const std::vector<Bytes>& dataPieces) {
  PiecedBytes data;
  for (const Bytes& piece : dataPieces) data.append(piece.data(), piece.size());
  std::vector<CodedPicture> sizes;
  UnitBudget budget{1000};
  addHevcPictureSizes(config.data(), config.size(), data, sizes, budget);
  EXPECT_FALSE(budget.spent);
  return asPairs(sizes);
}

TEST(HevcPictureSizes, EverySequenceParameterSetIsRead) {
  const Bytes pps = nalUnit(34, {0xC1, 0x72, 0xB4, 0x62, 0x40});
  const Bytes large = sps({20000, 20000});
  Bytes twoInData = withLength(sps({64, 64}), 4);
  const Bytes second = withLength(sps({1 << 20, 3}), 4);
  twoInData.insert(twoInData.end(), second.begin(), second.end());
  const Bytes inData = withLength(large, 4);
  const auto cut = static_cast<std::ptrdiff_t>(inData.size() / 2);
  const Bytes firstHalf(inData.begin(), inData.begin() + cut);
  const Bytes secondHalf(inData.begin() + cut, inData.end());
  Bytes tooLong = withLength(large, 4);
  tooLong[3] = static_cast<std::uint8_t>(tooLong[3] + 1);

  const struct {
    const char* name;
    Bytes config;
    std::vector<Bytes> data;
    Sizes sizes;
  } cases[] = {
      {"in the configuration, beside other units", hevcConfig({pps, large, pps}), {}, {{20000, 20000}}},
      {"sub-layers with and without profiles", hevcConfig({sps({7680, 4320, 3})}), {}, {{7680, 4320}}},
      {"all sub-layers", hevcConfig({sps({100, 50, 7})}), {}, {{100, 50}}},
      {"4:4:4 in separate planes", hevcConfig({sps({300, 200, 0, 3})}), {}, {{300, 200}}},
      {"monochrome", hevcConfig({sps({300, 200, 0, 0})}), {}, {{300, 200}}},
      {"in the data", {}, {twoInData}, {{64, 64}, {1 << 20, 3}}},
      {"in the data over two extents", {}, {firstHalf, secondHalf}, {{20000, 20000}}},
      {"a unit longer than the data is not passed on", {}, {tooLong}, {}},
      {"a picture parameter set has no size", hevcConfig({pps}), {withLength(pps, 4)}, {}},
      {"another unit type", hevcConfig({sps({20000, 20000, 0, 1, 32})}), {}, {}},
      {"a layer above the base layer; the base layer's set is read",
       hevcConfig({sps({.width = 20000, .height = 20000, .layer = 1}), sps({.width = 10, .height = 20, .layer = 0}),
                   sps({.width = 20000, .height = 20000, .layer = 32})}),
       {},
       {{10, 20}}},
      {"a size too long to be a size", hevcConfig({sps({std::uint64_t{1} << 33, 8})}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hevcSizes(c.config, c.data), c.sizes);
  }
}

// The decoder hands out what the conformance window leaves of the picture it
// allocates; the offsets count chroma samples.
TEST(HevcPictureSizes, TheConformanceWindowCropsTheDecodedPicture) {
  const struct {
    const char* name;
    SpsSpec sps;
    std::pair<std::uint32_t, std::uint32_t> decoded;
  } cases[] = {
      {"no window", {.width = 64, .height = 64}, {64, 64}},
      {"4:2:0", {.width = 64, .height = 64, .window = {1, 2, 3, 4}}, {58, 50}},
      {"4:2:2", {.width = 64, .height = 64, .chroma = 2, .window = {1, 2, 3, 4}}, {58, 57}},
      {"4:4:4", {.width = 64, .height = 64, .chroma = 3, .window = {1, 2, 3, 4}}, {61, 57}},
      {"monochrome", {.width = 64, .height = 64, .chroma = 0, .window = {1, 0, 0, 1}}, {63, 63}},
      {"a window leaving nothing", {.width = 64, .height = 64, .window = {16, 16, 0, 0}}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CodedPicture> pictures;
    UnitBudget budget{1000};
    const Bytes config = hevcConfig({sps(c.sps)});
    addHevcPictureSizes(config.data(), config.size(), PiecedBytes{}, pictures, budget);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].allocated.width, 64u);
    EXPECT_EQ(pictures[0].allocated.height, 64u);
    EXPECT_EQ(std::pair(pictures[0].decoded.width, pictures[0].decoded.height), c.decoded);
  }
}

TEST(HevcPictureSizes, EveryCutIsReadSafely) {
  const Bytes config = hevcConfig({sps({20000, 20000, 3})});
  const Bytes data = withLength(sps({640, 480}), 4);
  ASSERT_EQ(hevcSizes(config, {data}), (Sizes{{20000, 20000}, {640, 480}}));
  for (std::size_t n = 0; n < config.size(); ++n) {
    EXPECT_LE(hevcSizes(Bytes(config.begin(), config.begin() + static_cast<std::ptrdiff_t>(n)), {}).size(), 1u);
  }
  for (std::size_t n = 0; n < data.size(); ++n) {
    EXPECT_TRUE(hevcSizes({}, {Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n))}).empty());
  }
}

Sizes av1Sizes(const Bytes& stream) {
  PiecedBytes bytes;
  bytes.append(stream.data(), stream.size());
  std::vector<CodedPicture> sizes;
  UnitBudget budget{1000};
  addAv1FrameSizes(bytes, sizes, budget);
  EXPECT_FALSE(budget.spent);
  return asPairs(sizes);
}

TEST(Av1FrameSizes, EveryFrameThatSetsASizeIsRead) {
  const Av1SequenceSpec still{.maxWidth = 20000, .maxHeight = 20000, .reduced = true};
  const Av1SequenceSpec plain{.maxWidth = 640, .maxHeight = 480};
  const Av1SequenceSpec timed{
      .maxWidth = 640, .maxHeight = 480, .timing = true, .decoderModel = true, .operatingPoints = 3, .frameIds = true};
  const Av1SequenceSpec evenlyTimed{
      .maxWidth = 64, .maxHeight = 64, .timing = true, .equalInterval = true, .decoderModel = true};
  const Av1SequenceSpec noOrderHint{.maxWidth = 64, .maxHeight = 32, .orderHint = false, .sizeBits = 7};
  const Av1FrameSpec key;
  const Av1FrameSpec keyOf40000{.sizeOverride = true, .width = 40000, .height = 30000};
  const auto sequence = [](const Av1SequenceSpec& s) { return obu(kSequenceHeader, av1Sequence(s)); };
  const auto frame = [](const Av1SequenceSpec& s, const Av1FrameSpec& f) { return obu(kFrame, av1Frame(s, f)); };

  const struct {
    const char* name;
    Bytes stream;
    Sizes sizes;
  } cases[] = {
      {"a still picture takes the largest size", joined({sequence(still), frame(still, key)}), {{20000, 20000}}},
      {"a key frame without its own size",
       joined({obu(kTemporalDelimiter, {}), sequence(plain), frame(plain, key)}),
       {{640, 480}}},
      {"a key frame with its own size", joined({sequence(plain), frame(plain, keyOf40000)}), {{40000, 30000}}},
      {"timing, decoder model, operating points, frame ids",
       joined({sequence(timed), frame(timed, keyOf40000),
               frame(timed, {.type = kInter, .sizeOverride = true, .width = 30, .height = 20})}),
       {{40000, 30000}, {30, 20}}},
      {"pictures evenly timed",
       joined({sequence(evenlyTimed), frame(evenlyTimed, {.screenContent = true})}),
       {{64, 64}}},
      {"an unshown intra-only frame",
       joined({sequence(plain),
               frame(plain, {.type = kIntraOnly, .shown = false, .sizeOverride = true, .width = 9, .height = 7})}),
       {{9, 7}}},
      {"a switch frame always has its own size",
       joined({sequence(plain), frame(plain, {.type = kSwitch, .width = 5000, .height = 6000})}),
       {{5000, 6000}}},
      {"an error-resilient inter frame",
       joined({sequence(plain),
               frame(plain, {.type = kInter, .errorResilient = true, .sizeOverride = true, .width = 3, .height = 4})}),
       {{3, 4}}},
      {"an inter frame the size of a reference adds none",
       joined({sequence(plain), frame(plain, key),
               frame(plain, {.type = kInter, .sizeOverride = true, .width = 1, .height = 1, .foundReference = 4})}),
       {{640, 480}}},
      {"an inter frame with no reference of its size",
       joined({sequence(noOrderHint),
               frame(noOrderHint, {.type = kInter, .sizeOverride = true, .width = 128, .height = 100})}),
       {{128, 100}}},
      {"showing a frame decoded before adds none", joined({sequence(plain), frame(plain, {.showExisting = true})}), {}},
      {"a frame header alone",
       joined({sequence(plain), obu(kFrameHeader, av1Frame(plain, keyOf40000))}),
       {{40000, 30000}}},
      {"a frame before any sequence header is not read", joined({frame(plain, keyOf40000), sequence(plain)}), {}},
      {"each frame with the sequence header before it",
       joined({sequence(still), frame(still, key), sequence(plain), frame(plain, key)}),
       {{20000, 20000}, {640, 480}}},
      {"with extension bytes; the last without a size",
       joined({obu(kSequenceHeader, av1Sequence(plain), true, 0x08), obu(kPadding, {1, 2, 3}),
               obu(kFrame, av1Frame(plain, keyOf40000), false, 0x08)}),
       {{40000, 30000}}},
      {"an unsized unit runs to the end", joined({obu(kPadding, sequence(plain), false), frame(plain, key)}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(av1Sizes(c.stream), c.sizes);
  }
}

TEST(Av1FrameSizes, EveryCutIsReadSafely) {
  const Av1SequenceSpec timed{
      .maxWidth = 640, .maxHeight = 480, .timing = true, .decoderModel = true, .operatingPoints = 2, .frameIds = true};
  const Bytes stream =
      joined({obu(kSequenceHeader, av1Sequence(timed)),
              obu(kFrame, av1Frame(timed, {.type = kInter, .sizeOverride = true, .width = 30, .height = 20}))});
  ASSERT_EQ(av1Sizes(stream), (Sizes{{30, 20}}));
  for (std::size_t n = 0; n < stream.size(); ++n) {
    EXPECT_LE(av1Sizes(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n))).size(), 1u);
  }
  // A size field of 8 bytes that never ends, and one that claims more than is left.
  EXPECT_TRUE(av1Sizes({kSequenceHeader << 3 | 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).empty());
  EXPECT_TRUE(av1Sizes({kSequenceHeader << 3 | 2, 0x7F, 0}).empty());
}

// Each unit stepped through takes one from the budget; where it runs out,
// reading stops and says so, keeping what it found before.
TEST(HeifStreamBudget, ReadingStopsWhereItRunsOut) {
  const Bytes config = hevcConfig({sps({640, 480}), sps({20000, 20000})});
  const Bytes data = joined({withLength(sps({30, 20}), 4), withLength(sps({40, 30}), 4)});
  PiecedBytes dataBytes;
  dataBytes.append(data.data(), data.size());
  const Av1SequenceSpec plain{.maxWidth = 640, .maxHeight = 480};
  const Bytes stream = joined({obu(kSequenceHeader, av1Sequence(plain)), obu(kFrame, av1Frame(plain, {}))});
  PiecedBytes streamBytes;
  streamBytes.append(stream.data(), stream.size());
  const struct {
    std::uint64_t units;
    Sizes hevc, av1;
    bool hevcSpent;
  } cases[] = {
      {0, {}, {}, true},
      {1, {{640, 480}}, {}, true},
      {3, {{640, 480}, {20000, 20000}, {30, 20}}, {{640, 480}}, true},
      {4, {{640, 480}, {20000, 20000}, {30, 20}, {40, 30}}, {{640, 480}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    std::vector<CodedPicture> hevc;
    UnitBudget hevcBudget{c.units};
    addHevcPictureSizes(config.data(), config.size(), dataBytes, hevc, hevcBudget);
    EXPECT_EQ(asPairs(hevc), c.hevc);
    EXPECT_EQ(hevcBudget.spent, c.hevcSpent);
    std::vector<CodedPicture> av1;
    UnitBudget av1Budget{c.units};
    addAv1FrameSizes(streamBytes, av1, av1Budget);
    EXPECT_EQ(asPairs(av1), c.av1);
    EXPECT_EQ(av1Budget.spent, c.units < 2);
  }
}

TEST(PiecedBytes, CopiesAcrossPieces) {
  const Bytes a = {1, 2, 3};
  const Bytes b = {4};
  const Bytes c = {5, 6};
  PiecedBytes bytes;
  bytes.append(a.data(), a.size());
  bytes.append(nullptr, 0);
  bytes.append(b.data(), b.size());
  PiecedBytes more;
  more.append(c.data(), c.size());
  bytes.append(more);
  EXPECT_EQ(bytes.size(), 6u);
  EXPECT_EQ(bytes.copy(0, 100), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(bytes.copy(2, 3), (Bytes{3, 4, 5}));
  EXPECT_EQ(bytes.copy(3, 1), (Bytes{4}));
  EXPECT_EQ(bytes.copy(5, 4), (Bytes{6}));
  EXPECT_TRUE(bytes.copy(6, 4).empty());
  EXPECT_TRUE(PiecedBytes{}.copy(0, 4).empty());
}

}  // namespace
}  // namespace velto::platform
