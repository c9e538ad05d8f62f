// The depth, click, class, matte, hair and skin mask and face parts nodes from
// a patch through the C API with no model installed and no Vision: each
// renders its neutral output from the host's pixels (a neutral grey depth
// map, black masks, white ones when inverted).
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
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"

namespace velto {
namespace {

struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

class AiMaskCapi : public ::testing::Test {
 protected:
  AiMaskCapi() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    testing::registerCapiTestNodes(ctx_.get());
    // The fixed seed and the standardised generator give the same picture on every run and
    // platform, so a failure can be repeated.
    std::mt19937 rng(5);
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(rng());
    // Makes every pixel opaque, so the mask colours are not affected by random alpha.
    for (std::size_t i = 3; i < bytes_.size(); i += 4) bytes_[i] = 255;
  }

  // The node's first output rendered from the host picture; empty on failure.
  std::vector<std::uint8_t> render(const std::string& type, const std::string& params) {
    // The host picture enters through node 1, whose output 0 feeds input 0 of the node under test.
    const std::string json = testing::patchDocument(
        testing::node(1, "velto.io.fileinput") + "," + testing::node(2, type, params), testing::link(1, 0, 2, 0));
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(
        velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    if (err != nullptr) {
      ADD_FAILURE() << err->message;
      velto_error_free(err);
      return {};
    }
    velto_image in = testing::hostImage(bytes_, kWidth, kHeight, 4, 8);
    velto_image out{};
    const int code = velto_patch_process(patch.get(), &in, &out, &err);
    if (err != nullptr) {
      ADD_FAILURE() << code << ": " << err->message;
      velto_error_free(err);
    }
    std::vector<std::uint8_t> pixels;
    // A failed run or a wrong size leaves the vector empty, which the caller's size check then
    // reports.
    if (code == 0 && out.width == kWidth && out.height == kHeight) {
      pixels.assign(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.data_size);
    }
    // Runs whether or not the processing worked; `out` starts zeroed, and freeing a null pointer
    // does nothing.
    std::free(out.data);
    return pixels;
  }

  static constexpr int kWidth = 40;
  static constexpr int kHeight = 30;
  // The member order matters. The folder has to exist before its path goes into the environment,
  // and both guards are in place before the constructor body creates the context. Destruction runs
  // backwards, so the context goes before the variables are restored and the folder is removed.
  velto::testing::TempFolder folder_{"ai_mask_capi"};
  velto::testing::EnvGuard modelDir_{"VELTO_MODEL_DIR", folder_.path().c_str()};
  velto::testing::EnvGuard only_{"VELTO_MODEL_DIR_ONLY", "1"};
  std::unique_ptr<velto_context, ContextDeleter> ctx_;
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kWidth * kHeight * 4);
};

TEST_F(AiMaskCapi, NeutralOutputsWithoutModels) {
  const std::string invert = R"("invert":{"t":"bool","v":true})";
  struct Row {
    const char* type;
    std::string params;
    int low;  // every colour sample lies in [low, high]
    int high;
  };
  // The sRGB curve turns linear 0.5 into about 0.735, which is 188 of 255; the depth row allows 2
  // steps on either side. Empty parameters mean the node's defaults.
  const Row rows[] = {
      {"velto.ai.depth", "", 186, 190},  // linear 0.5 in sRGB
      {"velto.ai.clickmask", "", 0, 0},
      {"velto.ai.clickmask", invert, 255, 255},
      {"velto.ai.classmask", "", 0, 0},
      {"velto.ai.classmask", invert, 255, 255},
      {"velto.ai.mattemask", "", 0, 0},
      {"velto.ai.hairmask", "", 0, 0},
      {"velto.ai.hairmask", R"("method":{"t":"int","v":0},"margin":{"t":"float","v":5.0})", 0, 0},
      {"velto.ai.skinmask", "", 0, 0},
      {"velto.ai.skinmask", R"("part":{"t":"int","v":1},"faceMethod":{"t":"int","v":1})", 0, 0},
      {"velto.ai.faceparts", "", 0, 0},
      {"velto.ai.faceparts", R"("expand":{"t":"float","v":5.0},"excludeHands":{"t":"bool","v":false})", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.params);
    const std::vector<std::uint8_t> pixels = render(row.type, row.params);
    // 40 x 30 pixels with 4 bytes each make 4800; the check also stops the row when render
    // returned nothing.
    ASSERT_EQ(pixels.size(), bytes_.size());
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      ASSERT_GE(pixels[i], row.low) << i;
      ASSERT_LE(pixels[i], row.high) << i;
      // Green and blue must equal red, so the range check on red covers all three. Since the input
      // is random colour, this also rules out that the picture is merely passed through.
      ASSERT_EQ(pixels[i + 1], pixels[i]);
      ASSERT_EQ(pixels[i + 2], pixels[i]);
      ASSERT_EQ(pixels[i + 3], 255);
    }
  }
}

}  // namespace
}  // namespace velto
