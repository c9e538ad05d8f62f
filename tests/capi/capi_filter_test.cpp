// The filter nodes through the C API: a chain of every filter node and the two
// generators renders, and radius values stored far beyond their bounds run as
// the bound does. The restoration, frequency-domain and stacking nodes render
// in a chain too, and stacks of one shot twice give the shot back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capi/patch.h"
#include "capi/velto.h"
#include "tests/capi/capi_test_nodes.h"

namespace velto::capi {
namespace {

using testing::hostImage;
using testing::link;
using testing::node;
using testing::patchDocument;

// Lets a unique_ptr own the context, pairing velto_context_create with its matching destroy call.
// A unique_ptr holding null never calls it.
struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

// GoogleTest builds a new fixture for each test, so no context or picture carries over from one
// test to the next. Patches are locals of render() and so are gone before ctx_ is destroyed.
class CapiFilterTest : public ::testing::Test {
 protected:
  CapiFilterTest() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    // Comes before any test body runs, so every patch is loaded against a context that already has
    // these nodes.
    testing::registerCapiTestNodes(ctx_.get());
    // The fixed seed gives the same picture in every run, as the standard fixes the output
    // sequence of mt19937.
    std::mt19937 rng(5);
    // The cast keeps the low 8 bits of each draw. Alpha bytes are random too, so the picture is
    // partly transparent.
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(rng());
  }

  // The RGBA8 result of the patch on the test image; empty on failure.
  std::vector<std::uint8_t> render(std::string const& json) {
    // Shared by the load and the process call. It is still null after a good load, so the second
    // check sees only the process error.
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    // ADD_FAILURE records the failure without leaving the function, so the empty result is
    // returned by hand. The message is read before the error that owns it is freed.
    if (err != nullptr) {
      ADD_FAILURE() << err->message;
      velto_error_free(err);
      return {};
    }
    velto_image in = hostImage(bytes_, kWidth, kHeight, 4, 8);
    // Zeroed so that the free below gets a null pointer, which it ignores, if processing fails
    // before setting any data.
    velto_image out{};
    const int code = velto_patch_process(patch.get(), &in, &out, &err);
    if (err != nullptr) {
      ADD_FAILURE() << code << ": " << err->message;
      velto_error_free(err);
    }
    std::vector<std::uint8_t> pixels;
    if (code == 0) {
      // EXPECT, since the ASSERT macros return void and cannot be used in a function that returns
      // a value.
      EXPECT_EQ(out.width, kWidth);
      EXPECT_EQ(out.height, kHeight);
      // Copies the pixels out, as the buffer is freed just below. The callers' size checks expect
      // 40 * 30 * 4 = 4800 bytes, rows without padding.
      pixels.assign(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.data_size);
    }
    std::free(out.data);
    return pixels;
  }

  static constexpr int kWidth = 40;
  static constexpr int kHeight = 30;
  std::unique_ptr<velto_context, ContextDeleter> ctx_;
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kWidth * kHeight * 4);
};

TEST_F(CapiFilterTest, EveryFilterNodeRendersInAChain) {
  // The generators have no incoming link to take a size from, so they are given the picture's.
  // Keep these numbers equal to kWidth and kHeight.
  const std::string size = R"("width":{"t":"int","v":40},"height":{"t":"int","v":30})";
  const std::string nodes =
      node(1, "velto.io.fileinput") + "," + node(2, "velto.filter.gaussianblur", R"("radius":{"t":"float","v":3})") +
      "," + node(3, "velto.filter.sharpen") + "," + node(4, "velto.filter.glow", R"("radius":{"t":"float","v":4})") +
      "," + node(5, "velto.filter.median") + "," + node(6, "velto.filter.morphology", R"("operation":{"t":"int","v":6})") +
      "," + node(7, "velto.gen.noise", size) + "," + node(8, "velto.blend.mix", R"("mix":{"t":"float","v":0.5})") + "," +
      node(9, "velto.gen.gradient", size + R"(,"type":{"t":"int","v":2})") + "," +
      node(10, "velto.blend.mix", R"("mix":{"t":"float","v":0.5})");
  // The arguments are source node, output port, target node, input port. The filters run in a row
  // from 1 to 6; noise (7) and gradient (9) enter at port 1 of the mixes 8 and 10.
  const std::string links = link(1, 0, 2, 0) + "," + link(2, 0, 3, 0) + "," + link(3, 0, 4, 0) + "," +
                            link(4, 0, 5, 0) + "," + link(5, 0, 6, 0) + "," + link(6, 0, 8, 0) + "," +
                            link(7, 0, 8, 1) + "," + link(8, 0, 10, 0) + "," + link(9, 0, 10, 1);
  const std::vector<std::uint8_t> out = render(patchDocument(nodes, links));
  // Must stop the test here: a failed render is empty, and an empty vector would pass the
  // inequality below.
  ASSERT_EQ(out.size(), bytes_.size());
  EXPECT_NE(out, bytes_);
}

TEST_F(CapiFilterTest, EveryEdgeAndRankNodeRendersInAChain) {
  const std::string nodes =
      node(1, "velto.io.fileinput") + "," + node(2, "velto.filter.laplace", R"("mode":{"t":"int","v":1})") + "," +
      node(3, "velto.filter.dog") + "," + node(4, "velto.filter.shock", R"("iterations":{"t":"int","v":3})") + "," +
      node(5, "velto.filter.laplace", R"("size":{"t":"int","v":1})") + "," +
      node(6, "velto.blend.mix", R"("mix":{"t":"float","v":0.5})") + "," +
      node(7, "velto.freq.split", R"("radius":{"t":"float","v":3},"lowFilter":{"t":"int","v":2})") + "," +
      node(8, "velto.freq.merge", R"("grayBasis":{"t":"int","v":1})") + "," +
      node(9, "velto.filter.rank", R"("mode":{"t":"int","v":3})") + "," +
      node(10, "velto.filter.rank", R"("mode":{"t":"int","v":2})") + "," +
      node(11, "velto.filter.kuwahara", R"("variant":{"t":"int","v":2})") + "," +
      node(12, "velto.filter.edgedetect", R"("operator":{"t":"int","v":6})") + "," +
      node(13, "velto.filter.canny") + "," + node(14, "velto.blend.mix", R"("mix":{"t":"float","v":0.5})");
  // The input feeds three branches, at nodes 2, 5 and 13. Mix 6 joins the first two, both outputs
  // of split 7 go to the matching inputs of merge 8, and mix 14 joins the canny branch to the
  // rest.
  const std::string links = link(1, 0, 2, 0) + "," + link(2, 0, 3, 0) + "," + link(3, 0, 4, 0) + "," +
                            link(1, 0, 5, 0) + "," + link(4, 0, 6, 0) + "," + link(5, 0, 6, 1) + "," +
                            link(6, 0, 7, 0) + "," + link(7, 0, 8, 0) + "," + link(7, 1, 8, 1) + "," +
                            link(8, 0, 9, 0) + "," + link(9, 0, 10, 0) + "," + link(10, 0, 11, 0) + "," +
                            link(11, 0, 12, 0) + "," + link(1, 0, 13, 0) + "," + link(12, 0, 14, 0) + "," +
                            link(13, 0, 14, 1);
  const std::vector<std::uint8_t> out = render(patchDocument(nodes, links));
  ASSERT_EQ(out.size(), bytes_.size());
  EXPECT_NE(out, bytes_);
}

TEST_F(CapiFilterTest, StoredRadiiBeyondTheBoundRunAsTheBound) {
  // The values are whole JSON parameter entries, since the type tag differs between nodes: float
  // for some radii, int for others.
  struct Row {
    const char* type;
    const char* huge;
    const char* bound;
  };
  // 1e300 fits a double but not a float, and 9223372036854775807 is the largest signed 64-bit
  // integer, so narrowing or adding to either before clamping would go wrong.
  for (const Row& row : {Row{"velto.filter.gaussianblur", R"({"t":"float","v":1e300})", R"({"t":"float","v":500})"},
                         Row{"velto.filter.sharpen", R"({"t":"float","v":1e300})", R"({"t":"float","v":100})"},
                         Row{"velto.filter.glow", R"({"t":"float","v":1e300})", R"({"t":"float","v":500})"},
                         Row{"velto.filter.median", R"({"t":"int","v":9223372036854775807})", R"({"t":"int","v":16})"},
                         Row{"velto.filter.morphology", R"({"t":"int","v":9223372036854775807})",
                             R"({"t":"int","v":16})"},
                         Row{"velto.filter.rank", R"({"t":"int","v":9223372036854775807})", R"({"t":"int","v":16})"},
                         Row{"velto.filter.kuwahara", R"({"t":"int","v":9223372036854775807})",
                             R"({"t":"int","v":12})"},
                         Row{"velto.freq.split", R"({"t":"float","v":1e300})", R"({"t":"float","v":500})"}}) {
    SCOPED_TRACE(row.type);
    const auto patch = [&](const char* radius) {
      return patchDocument(node(1, "velto.io.fileinput") + "," + node(2, row.type, std::string(R"("radius":)") + radius),
                           link(1, 0, 2, 0));
    };
    const std::vector<std::uint8_t> bound = render(patch(row.bound));
    // Without this, two failed renders would compare equal, both being empty.
    ASSERT_FALSE(bound.empty());
    EXPECT_EQ(render(patch(row.huge)), bound);
  }
}

TEST_F(CapiFilterTest, EveryRestorationAndStackingNodeRendersInAChain) {
  const std::string nodes =
      node(1, "velto.io.fileinput") + "," + node(2, "velto.adjust.tonemap", R"("mode":{"t":"int","v":2})") + "," +
      node(3, "velto.filter.fourier", R"("type":{"t":"int","v":3},"edge":{"t":"int","v":1})") + "," +
      node(4, "velto.filter.homomorph") + "," + node(5, "velto.filter.deconvolve", R"("method":{"t":"int","v":1})") +
      "," + node(6, "velto.filter.deconvolve", R"("psf":{"t":"int","v":1},"iterations":{"t":"int","v":3})") + "," +
      node(7, "velto.blend.exposurefusion") + "," + node(8, "velto.stack.hdrmerge") + "," +
      node(9, "velto.adjust.tonemap", R"("mode":{"t":"int","v":1})") + "," + node(10, "velto.stack.focus");
  // Some stack inputs are left unconnected in between: node 8 gets ports 0 and 3, node 10 ports 0
  // and 2. The original picture joins again at nodes 7 and 8.
  const std::string links = link(1, 0, 2, 0) + "," + link(2, 0, 3, 0) + "," + link(3, 0, 4, 0) + "," +
                            link(4, 0, 5, 0) + "," + link(5, 0, 6, 0) + "," + link(6, 0, 7, 0) + "," +
                            link(1, 0, 7, 1) + "," + link(7, 0, 8, 0) + "," + link(1, 0, 8, 3) + "," +
                            link(8, 0, 9, 0) + "," + link(9, 0, 10, 0) + "," + link(8, 0, 10, 2);
  const std::vector<std::uint8_t> out = render(patchDocument(nodes, links));
  ASSERT_EQ(out.size(), bytes_.size());
  EXPECT_NE(out, bytes_);
}

TEST_F(CapiFilterTest, StacksOfOneShotTwiceReturnIt) {
  for (const char* type : {"velto.blend.exposurefusion", "velto.stack.focus"}) {
    SCOPED_TRACE(type);
    const std::string nodes = node(1, "velto.io.fileinput") + "," + node(2, type);
    const std::vector<std::uint8_t> out = render(patchDocument(nodes, link(1, 0, 2, 0) + "," + link(1, 0, 2, 1)));
    ASSERT_EQ(out.size(), bytes_.size());
    // Allows one code of rounding and checks alpha as well. The printed index gives the place: 163
    // is pixel 40, channel 3, so x 0, y 1, alpha.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], bytes_[i], 1) << i;
  }
}

}  // namespace
}  // namespace velto::capi
