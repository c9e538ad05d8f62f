// Image similarity: the feature record (hashes, histogram) and the node's
// three reference modes, its state between runs and its cache salt.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/resample.h"
#include "engine/area_downsample.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/similar_features.h"
#include "nodes/io/image_decode.h"
#include "tests/nodes/analyze/analyze_test_support.h"
#include "tests/support/file_rewrite.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_file.h"

namespace velto::nodes::detail {
namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

class SimilarFeaturesTest : public AnalyzeNodes {
 protected:
  SimilarFeatures features(const core::Value& in, bool ignoreColor) {
    const core::ImageBuffer& img = *testing::valueImage(in);
    const std::vector<float> rgb = similarExtractColor(ctx, img);
    return similarComputeFeatures(ctx, rgb, img.desc.width, img.desc.height, ignoreColor);
  }

  runtime::NodeDescriptor none;
  testing::TestEvalContext ctx{env, none};
};

TEST_F(SimilarFeaturesTest, AllBlack) {
  for (const bool ignoreColor : {true, false}) {
    const SimilarFeatures f = features(image(40, 40, 3, flat({0, 0, 0})), ignoreColor);
    EXPECT_EQ(f.luminanceHash, kAllOnes);
    EXPECT_EQ(f.comparisonHash, kAllOnes);
    EXPECT_EQ(f.differenceHash, 0u);
    for (int b = 0; b < 24; ++b) EXPECT_EQ(f.histogram[b], b % 8 == 0 ? 1.0f : 0.0f) << b;
  }
  EXPECT_EQ(similarHashText(kAllOnes), "ffffffffffffffff");
  EXPECT_EQ(similarHashText(0x0123456789abcdefULL), "0123456789abcdef");
  EXPECT_EQ(similarHashText(0), "0000000000000000");
}

TEST_F(SimilarFeaturesTest, ChannelsCombineByXor) {
  // One channel with colour counted: the two empty planes hash to all ones and cancel.
  const core::Value one = image(40, 36, 1);
  const std::vector<float> rgb = similarExtractColor(ctx, *testing::valueImage(one));
  std::vector<float> red;
  for (std::size_t i = 0; i < rgb.size(); i += 3) red.push_back(rgb[i]);
  EXPECT_EQ(features(one, false).comparisonHash, similarDctHash(ctx, red, 40, 36, 1));
  // Three equal channels: the hashes of one channel.
  const core::Value grey = image(40, 36, 3, [](int x, int y, int) { return pattern(x, y, 0); });
  const SimilarFeatures colour = features(grey, false);
  const std::vector<float> greyRgb = similarExtractColor(ctx, *testing::valueImage(grey));
  std::vector<float> plane;
  for (std::size_t i = 0; i < greyRgb.size(); i += 3) plane.push_back(greyRgb[i]);
  EXPECT_EQ(colour.comparisonHash, similarDctHash(ctx, plane, 40, 36, 1));
}

TEST_F(SimilarFeaturesTest, ReductionPathsBySize) {
  // Below 32 pixels a side the bilinear path, from 32 on the area average.
  for (const auto& [w, h] : {std::pair{31, 40}, std::pair{40, 31}, std::pair{33, 50}, std::pair{32, 32}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    std::vector<float> plane(static_cast<std::size_t>(w) * h);
    for (int i = 0; i < w * h; ++i) plane[static_cast<std::size_t>(i)] = pattern(i % w, i / w, 0);
    const std::vector<float> reduced = w < 32 || h < 32 ? resamplePixelsBilinear(plane, w, h, 32, 32, 1)
                                                        : engine::areaDownsample(plane, w, h, 32, 32, 1);
    EXPECT_EQ(similarDctHash(ctx, plane, w, h, 1), similarDctHash(ctx, reduced, 32, 32, 1));
  }
  // A grey that brightens strictly from left to right sets every difference
  // bit, also 8 pixels wide (bilinear) and with colour counted.
  for (const int w : {8, 9, 300}) {
    const core::Value ramp = image(w, 20, 3, [w](int x, int, int) { return static_cast<float>(x + 1) / w; });
    EXPECT_EQ(features(ramp, true).differenceHash, kAllOnes) << w;
    EXPECT_EQ(features(ramp, false).differenceHash, kAllOnes) << w;
  }
}

TEST_F(SimilarFeaturesTest, HistogramBinsAndComparisons) {
  // Values above 1 go to the top bin, negative ones and NaN to the bottom bin.
  const core::Value in = image(4, 1, 3, [](int x, int, int) {
    const float v[4] = {2.0f, -0.5f, kNaN, 1.0f};
    return v[x];
  });
  const SimilarFeatures f = features(in, true);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(f.histogram[8 * k], 0.5f);
    EXPECT_EQ(f.histogram[8 * k + 7], 0.5f);
  }
  const core::Value a = image(60, 50, 4);
  const core::Value mirror = image(60, 50, 4, [](int x, int y, int c) { return pattern(59 - x, y, c); });
  const SimilarFeatures fa = features(a, true);
  const double same = similarHistogramIntersection(fa.histogram, fa.histogram);
  EXPECT_NEAR(same, 1.0, 1e-6);
  EXPECT_EQ(similarHistogramIntersection(fa.histogram, features(mirror, true).histogram), same);
  EXPECT_EQ(similarHashSimilarity(0xF0F0, 0xF0F0), 1.0);
  EXPECT_EQ(similarHashSimilarity(0, 0xFFFF), 0.75);
  EXPECT_EQ(similarHashSimilarity(0x1234, ~std::uint64_t{0x1234}), 0.0);
  // An empty image has an all-zero record.
  const SimilarFeatures empty = features(image(0, 7, 3), false);
  EXPECT_EQ(empty.luminanceHash, 0u);
  EXPECT_EQ(empty.differenceHash, 0u);
  EXPECT_EQ(empty.histogram[0], 0.0f);
}

TEST_F(SimilarFeaturesTest, RecordFromTilesMatchesColourBuffer) {
  // The record read from the tiles against the one of the colour buffer, every
  // field bit for bit, over sizes on and off the tile and the vector width,
  // one to four channels, with and without the values treated apart.
  const std::vector<std::pair<int, int>> sizes = {{1, 1},     {8, 9},     {31, 40}, {40, 31},
                                                  {257, 300}, {300, 257}, {513, 37}};
  for (const auto& [w, h] : sizes) {
    for (int channels = 1; channels <= 4; ++channels) {
      for (const auto& [name, sample] :
           {std::pair{"pattern", Sample(pattern)}, std::pair{"specials", Sample(withSpecials)}}) {
        for (const bool ignoreColor : {true, false}) {
          SCOPED_TRACE(::testing::Message()
                       << w << "x" << h << " channels " << channels << " " << name << " ignoreColor " << ignoreColor);
          const core::Value in = image(w, h, channels, sample);
          const SimilarFeatures expected = features(in, ignoreColor);
          const SimilarFeatures got = similarImageFeatures(ctx, *testing::valueImage(in), ignoreColor);
          EXPECT_EQ(got.luminanceHash, expected.luminanceHash);
          EXPECT_EQ(got.comparisonHash, expected.comparisonHash);
          EXPECT_EQ(got.differenceHash, expected.differenceHash);
          EXPECT_EQ(std::memcmp(got.histogram, expected.histogram, sizeof got.histogram), 0);
        }
      }
    }
  }
}

// ---- The node ---------------------------------------------------------------------
// ---------------------------------------------------------------------

class SimilarNodeTest : public AnalyzeNodes {
 protected:
  void SetUp() override {
    AnalyzeNodes::SetUp();
    node = env.createNode("velto.analyze.similar");
  }

  struct Outcome {
    double similarity = -1;
    bool duplicate = false;
    std::string hash;
  };

  Outcome evaluate(const core::Value& in, const Params& params, const core::Value* reference = nullptr) {
    testing::TestEvalContext ctx(env, node->descriptor());
    ctx.setInput(0, in);
    if (reference) ctx.setInput(1, *reference);
    for (const auto& [key, value] : params) ctx.setParam(key, value);
    ctx.run(*node);
    EXPECT_FALSE(ctx.errorSet) << ctx.error;
    EXPECT_TRUE(ctx.warnings.empty());
    Outcome o;
    if (const double* s = ctx.outputs.at(0).getIf<double>()) o.similarity = *s;
    if (const bool* d = ctx.outputs.at(1).getIf<bool>()) o.duplicate = *d;
    if (const std::string* h = ctx.outputs.at(2).getIf<std::string>()) o.hash = *h;
    return o;
  }

  std::unique_ptr<runtime::INode> node;
};

TEST_F(SimilarNodeTest, ReferenceInput) {
  const core::Value a = image(60, 50, 3);
  const core::Value copy = image(60, 50, 3);
  for (const long long method : {0LL, 1LL}) {
    const Outcome o = evaluate(a, {{"method", method}, {"threshold", 1.0}}, &copy);
    EXPECT_EQ(o.similarity, 1.0) << method;
    EXPECT_TRUE(o.duplicate);
  }
  EXPECT_NEAR(evaluate(a, {{"method", 2LL}}, &copy).similarity, 1.0, 1e-6);
  // Without a reference: 0, a duplicate only at threshold 0.
  EXPECT_EQ(evaluate(a, {}).similarity, 0.0);
  EXPECT_FALSE(evaluate(a, {}).duplicate);
  EXPECT_TRUE(evaluate(a, {{"threshold", 0.0}}).duplicate);
  EXPECT_EQ(evaluate(a, {{"method", 3LL}}, &copy).similarity, 0.0);
  EXPECT_EQ(evaluate(a, {{"referenceMode", 3LL}}, &copy).similarity, 0.0);
  EXPECT_EQ(evaluate(image(8, 8, 3, flat({0, 0, 0})), {}).hash, "ffffffffffffffff");
}

TEST_F(SimilarNodeTest, PreviousImage) {
  const core::Value a = image(60, 50, 3);
  const Params mode1 = {{"referenceMode", 1LL}};
  EXPECT_EQ(node->cacheSalt(), 0u);
  const Outcome first = evaluate(a, mode1);
  EXPECT_EQ(first.similarity, 0.0);
  EXPECT_FALSE(first.duplicate);
  // Every key computation in this mode differs from all earlier ones.
  EXPECT_EQ(node->cacheSalt(), 1u);
  EXPECT_EQ(node->cacheSalt(), 2u);
  const Outcome second = evaluate(a, mode1);
  EXPECT_EQ(second.similarity, 1.0);
  EXPECT_TRUE(second.duplicate);
  EXPECT_EQ(second.hash, first.hash);
  // Toggling ignoreColor: 0, and the state is replaced.
  EXPECT_EQ(evaluate(a, {{"referenceMode", 1LL}, {"ignoreColor", false}}).similarity, 0.0);
  EXPECT_EQ(evaluate(a, {{"referenceMode", 1LL}, {"ignoreColor", false}}).similarity, 1.0);
  // A method outside the list gives 0 but still replaces the state.
  const core::Value b = image(60, 50, 3, [](int x, int y, int c) { return pattern(y, x, c); });
  EXPECT_EQ(evaluate(b, {{"referenceMode", 1LL}, {"method", 3LL}}).similarity, 0.0);
  EXPECT_EQ(evaluate(b, mode1).similarity, 1.0);
}

// A binary PPM of a grey ramp, brightening to the right or darkening.
void writeRamp(const std::filesystem::path& path, int w, int h, bool brightening) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P6\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = 20 + 10 * (brightening ? x : w - 1 - x);
      for (int c = 0; c < 3; ++c) out.put(static_cast<char>(v));
    }
  }
}

TEST_F(SimilarNodeTest, ReferenceFile) {
  testing::TempFolder folder("analyze_similar");
  const std::string path = (folder.path() / "reference.ppm").string();
  writeRamp(path, 16, 8, true);
  std::string error;
  const std::optional<DecodedImage> decoded = decodeImageFileToLinear(path, error, nullptr, DecodeOptions{});
  ASSERT_TRUE(decoded) << error;
  const core::Value ramp = image(
      16, 8, 4, [&](int x, int y, int c) { return decoded->pixels[(static_cast<std::size_t>(y) * 16 + x) * 4 + c]; });
  std::filesystem::remove(path);

  const Params params = {{"referenceMode", 2LL}, {"referenceFile", path}, {"method", 1LL}};
  // Missing: 0 and no message.
  EXPECT_EQ(evaluate(ramp, params).similarity, 0.0);
  const std::uint64_t missingSalt = node->cacheSalt();
  EXPECT_EQ(missingSalt, fileStamp(path));
  // Once the file is there the salt changes and the file decodes.
  writeRamp(path, 16, 8, true);
  EXPECT_NE(node->cacheSalt(), missingSalt);
  EXPECT_EQ(evaluate(ramp, params).similarity, 1.0);
  // Left alone, the file's features come from the node's own cache.
  EXPECT_EQ(evaluate(ramp, params).similarity, 1.0);
  // Other content of the same size and time, rewritten in place or renamed
  // onto the name, decodes afresh: a darkening ramp shares no difference bit.
  const auto time = std::filesystem::last_write_time(path);
  const std::string brightening = testing::readTextFile(path);
  writeRamp(path, 16, 8, false);
  const std::string darkening = testing::readTextFile(path);
  testing::writeTextFile(path, brightening);
  std::filesystem::last_write_time(path, time);
  ASSERT_TRUE(testing::rewriteKeepingSizeAndTime(path, darkening));
  EXPECT_EQ(evaluate(ramp, params).similarity, 0.0);
  ASSERT_TRUE(testing::renameOntoKeepingSizeAndTime(path, brightening));
  EXPECT_EQ(evaluate(ramp, params).similarity, 1.0);
  // Another size decodes afresh.
  writeRamp(path, 17, 8, false);
  std::filesystem::last_write_time(path, time);
  EXPECT_EQ(evaluate(ramp, params).similarity, 0.0);
  // A file that does not decode gives 0 on every run.
  { std::ofstream(path, std::ios::trunc) << "not an image"; }
  EXPECT_EQ(evaluate(ramp, params).similarity, 0.0);
  EXPECT_EQ(evaluate(ramp, params).similarity, 0.0);
  // An empty path: 0, salt 0.
  EXPECT_EQ(evaluate(ramp, {{"referenceMode", 2LL}}).similarity, 0.0);
  EXPECT_EQ(node->cacheSalt(), 0u);
}

}  // namespace
}  // namespace velto::nodes::detail
