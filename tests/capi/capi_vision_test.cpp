// The Vision nodes through the C API without Vision (the default backend):
// each loads from a patch and renders its neutral output from the host's
// pixels: black or inverted-white masks and heat maps, the centred crop, the
// picture passed through.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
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

// Lets unique_ptr end a context through the C API's own destroy call instead of delete.
struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

// Stays 0 x 0 without pixels when loading or processing failed, which the size checks in the tests
// then catch.
struct Rendered {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

class CapiVisionTest : public ::testing::Test {
 protected:
  CapiVisionTest() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    testing::registerCapiTestNodes(ctx_.get());
    // The fixed seed gives the same picture in each run, so a failing pixel can be found again.
    std::mt19937 rng(9);
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(rng());
    // Every fourth byte is alpha. Making it opaque lets the tests expect 255 there and compare
    // passed-through pictures byte for byte.
    for (std::size_t i = 3; i < bytes_.size(); i += 4) bytes_[i] = 255;
  }

  // The host's picture feeds the node's first input, and its second one too
  // when `pair`.
  std::unique_ptr<velto_patch> load(const std::string& type, const std::string& params, bool pair = false) {
    // Node 1 is the file input and node 2 the node under test. With `pair`, output 0 of node 1
    // feeds inputs 0 and 1 of node 2.
    const std::string links = pair ? link(1, 0, 2, 0) + "," + link(1, 0, 2, 1) : link(1, 0, 2, 0);
    const std::string json = patchDocument(node(1, "velto.io.fileinput") + "," + node(2, type, params), links);
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    // Reports the message without ending the test, so the caller must still check the returned
    // pointer.
    if (err != nullptr) {
      ADD_FAILURE() << err->message;
      velto_error_free(err);
    }
    return patch;
  }

  // Loads a fresh patch for each call and runs it once on the fixture's picture; a failure is
  // recorded here and the empty result returned.
  Rendered render(const std::string& type, const std::string& params = "", bool pair = false) {
    Rendered r;
    std::unique_ptr<velto_patch> patch = load(type, params, pair);
    if (!patch) return r;
    velto_error* err = nullptr;
    velto_image in = hostImage(bytes_, kWidth, kHeight, 4, 8);
    velto_image out{};
    const int code = velto_patch_process(patch.get(), &in, &out, &err);
    if (err != nullptr) {
      ADD_FAILURE() << code << ": " << err->message;
      velto_error_free(err);
    }
    if (code == 0) {
      r.width = out.width;
      r.height = out.height;
      r.pixels.assign(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.data_size);
    }
    // Runs on failure too: `out` starts zeroed, and free accepts a null pointer.
    std::free(out.data);
    return r;
  }

  static constexpr int kWidth = 40;
  static constexpr int kHeight = 30;
  std::unique_ptr<velto_context, ContextDeleter> ctx_;
  // Parentheses give the element count, 40 * 30 * 4 = 4800; braces would be read as a list of
  // elements.
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kWidth * kHeight * 4);
};

TEST_F(CapiVisionTest, MasksAndHeatMapsAreBlackOrWhite) {
  struct Row {
    const char* type;
    const char* params;
    std::uint8_t value;
  };
  for (const Row& row : {Row{"velto.ai.personmask", "", 0}, Row{"velto.ai.personmask", R"("invert":{"t":"bool","v":true})", 255},
                         Row{"velto.ai.subjectmask", "", 0}, Row{"velto.ai.faces", "", 0},
                         Row{"velto.ai.faces", R"("invert":{"t":"bool","v":true})", 255},
                         Row{"velto.ai.saliency", R"("kind":{"t":"int","v":3})", 0}, Row{"velto.ai.animals", "", 0},
                         Row{"velto.ai.animals", R"("invert":{"t":"bool","v":true})", 255}}) {
    SCOPED_TRACE(std::string(row.type) + " " + row.params);
    // 0 and 255 are the ends of the sRGB curve, which maps them to themselves, so the expected
    // bytes are exact.
    const Rendered r = render(row.type, row.params);
    ASSERT_EQ(r.width, kWidth);
    ASSERT_EQ(r.height, kHeight);
    // Equal sizes mean four 8-bit samples per pixel, which the loop below relies on when it reads
    // i + 3.
    ASSERT_EQ(r.pixels.size(), bytes_.size());
    for (std::size_t i = 0; i < r.pixels.size(); i += 4) {
      ASSERT_EQ(r.pixels[i], row.value) << i;
      ASSERT_EQ(r.pixels[i + 1], row.value);
      ASSERT_EQ(r.pixels[i + 2], row.value);
      ASSERT_EQ(r.pixels[i + 3], 255);
    }
  }
}

TEST_F(CapiVisionTest, PicturesPassThroughOrAreCutInTheCentre) {
  for (const char* type : {"velto.ai.horizon", "velto.ai.documentcorners"}) {
    SCOPED_TRACE(type);
    const Rendered r = render(type);
    EXPECT_EQ(r.width, kWidth);
    // Comparing whole vectors demands that decoding to linear and encoding back changes no byte.
    EXPECT_EQ(r.pixels, bytes_);
  }
  // 1:1 on 40 × 30: 30 × 30 from column 5.
  const Rendered cut = render("velto.ai.smartcrop", R"("aspect":{"t":"int","v":1})");
  // The sizes are asserted first because the loops below index `cut.pixels` by them.
  ASSERT_EQ(cut.width, 30);
  ASSERT_EQ(cut.height, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) {
      for (int c = 0; c < 4; ++c) {
        // Pixel (0, 1) of the crop starts at byte 30 * 4 = 120 and must equal the host's pixel (5,
        // 1) at byte (40 + 5) * 4 = 180.
        ASSERT_EQ(cut.pixels[static_cast<std::size_t>((y * 30 + x) * 4 + c)],
                  bytes_[static_cast<std::size_t>((y * kWidth + x + 5) * 4 + c)]);
      }
    }
  }
  // Only loading is checked here; the term carries non-ASCII letters and a comma inside the JSON
  // string.
  EXPECT_NE(load("velto.ai.classify", R"("searchTerm":{"t":"string","v":"Größe, SKY"})"), nullptr);
}

TEST_F(CapiVisionTest, TextCodePoseMotionScoreAndContourNodesRun) {
  // Without a pose or score service the overlays and scores pass the
  // picture on; the pair nodes get the host's picture twice.
  struct Row {
    const char* type;
    bool pair;
    bool samePixels;
  };
  // The two rows with `samePixels` false, registration and optical flow, are held to the picture's
  // size only, as their output may differ from the input.
  for (const Row& row : {Row{"velto.ai.bodypose", false, true}, Row{"velto.ai.handpose", false, true},
                         Row{"velto.ai.aesthetics", false, true}, Row{"velto.ai.facequality", false, true},
                         Row{"velto.ai.similarity", true, true}, Row{"velto.ai.registration", true, false},
                         Row{"velto.ai.opticalflow", true, false}}) {
    SCOPED_TRACE(row.type);
    const Rendered r = render(row.type, "", row.pair);
    ASSERT_EQ(r.width, kWidth);
    ASSERT_EQ(r.height, kHeight);
    if (row.samePixels) {
      EXPECT_EQ(r.pixels, bytes_);
    }
  }
  // The nodes whose first output is text or numbers load from patches.
  EXPECT_NE(load("velto.ai.ocr", R"("feather":{"t":"float","v":3.0})"), nullptr);
  EXPECT_NE(load("velto.ai.barcode", R"("separator":{"t":"string","v":", "})"), nullptr);
  EXPECT_NE(load("velto.ai.contours", R"("lineWidth":{"t":"float","v":1.5})"), nullptr);
  EXPECT_NE(load("velto.ai.gesture", R"("targetGesture":{"t":"int","v":3})"), nullptr);
}

}  // namespace
}  // namespace velto::capi
