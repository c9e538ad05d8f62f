// The inpaint, style transfer and image-text nodes from patches through the C
// API with no model installed: the inpaint node fills a masked half from its
// surroundings, the reference-colour modes take on a uniform reference's
// colour, and the image-text node's neutral "found" selects the untouched
// picture in a switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

int srgbByte(double linear) {
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<int>(std::lround(v * 255.0));
}

class InpaintStyleTextCapi : public ::testing::Test {
 protected:
  InpaintStyleTextCapi() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    testing::registerCapiTestNodes(ctx_.get());
    std::mt19937 rng(11);
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 3; i < bytes_.size(); i += 4) bytes_[i] = 255;
  }

  // The patch rendered from the host picture; empty on failure.
  std::vector<std::uint8_t> render(const std::string& nodes, const std::string& links) {
    const std::string json = testing::patchDocument(nodes, links);
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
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
    if (code == 0 && out.width == kWidth && out.height == kHeight) {
      pixels.assign(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.data_size);
    }
    std::free(out.data);
    return pixels;
  }

  std::uint8_t* at(int x, int y) { return bytes_.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4; }

  static constexpr int kWidth = 120;
  static constexpr int kHeight = 90;
  testing::TempFolder folder_{"inpaint_style_text_capi"};
  testing::EnvGuard modelDir_{"VELTO_MODEL_DIR", folder_.path().c_str()};
  testing::EnvGuard only_{"VELTO_MODEL_DIR_ONLY", "1"};
  std::unique_ptr<velto_context, ContextDeleter> ctx_;
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kWidth * kHeight * 4);
};

TEST_F(InpaintStyleTextCapi, InpaintFillsTheMaskedHalfFromTheRest) {
  // Noise on the left half, one colour on the right; the mask (white, then
  // black, stretched over the picture) selects the left half.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = kWidth / 2; x < kWidth; ++x) {
      at(x, y)[0] = 90;
      at(x, y)[1] = 160;
      at(x, y)[2] = 200;
    }
  }
  std::vector<std::uint8_t> first;
  for (const char* method : {"1", "0"}) {
    SCOPED_TRACE(method);
    const std::vector<std::uint8_t> pixels = render(
        testing::node(1, "velto.io.fileinput") + "," + testing::node(2, "test.capi.maskvalues") + "," +
            testing::node(3, "velto.ai.inpaint", std::string(R"("method":{"t":"int","v":)") + method + "}"),
        testing::link(1, 0, 3, 0) + "," + testing::link(2, 0, 3, 1));
    ASSERT_EQ(pixels.size(), bytes_.size());
    int low[3] = {255, 255, 255};
    int high[3] = {0, 0, 0};
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        ASSERT_EQ(p[3], 255);
        if (x >= kWidth / 2 + 12) {
          // Outside the grown and feathered selection nothing changes.
          ASSERT_EQ(p[0], 90);
          ASSERT_EQ(p[1], 160);
          ASSERT_EQ(p[2], 200);
        } else if (x < kWidth / 2) {
          for (int c = 0; c < 3; ++c) {
            low[c] = std::min<int>(low[c], p[c]);
            high[c] = std::max<int>(high[c], p[c]);
          }
        }
      }
    }
    // The noise is gone: a smooth continuation of the one colour, drawn a
    // little towards mid-grey far from the known pixels.
    const int colour[3] = {90, 160, 200};
    for (int c = 0; c < 3; ++c) {
      EXPECT_GE(low[c], colour[c] - 15) << c;
      EXPECT_LE(high[c], colour[c] + 15) << c;
      EXPECT_LE(high[c] - low[c], 10) << c;
    }
    if (first.empty()) {
      first = pixels;
    } else {
      EXPECT_EQ(pixels, first) << "without the package the AI method fills classically";
    }
  }
}

TEST_F(InpaintStyleTextCapi, ReferenceModesTakeTheReferenceColour) {
  const std::string solid =
      testing::node(2, "velto.gen.solid", R"("width":{"t":"int","v":16},"height":{"t":"int","v":8},)"
                                          R"("color":{"t":"color","v":[0.2,0.4,0.6,1]})");
  const int expected[3] = {srgbByte(0.2), srgbByte(0.4), srgbByte(0.6)};
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    const std::vector<std::uint8_t> pixels = render(
        testing::node(1, "velto.io.fileinput") + "," + solid + "," +
            testing::node(3, "velto.ai.styletransfer", std::string(R"("mode":{"t":"int","v":)") + mode + "}"),
        testing::link(1, 0, 3, 0) + "," + testing::link(2, 0, 3, 1));
    ASSERT_EQ(pixels.size(), bytes_.size());
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(pixels[i + c], expected[c], 1) << i;
      ASSERT_EQ(pixels[i + 3], 255);
    }
  }
  // Without the reference the picture passes unchanged.
  const std::vector<std::uint8_t> alone =
      render(testing::node(1, "velto.io.fileinput") + "," +
                 testing::node(3, "velto.ai.styletransfer", R"("mode":{"t":"int","v":1})"),
             testing::link(1, 0, 3, 0));
  EXPECT_EQ(alone, bytes_);
}

TEST_F(InpaintStyleTextCapi, ImageTextGivesNeutralOutputs) {
  // "found" drives the switch: false keeps input a, the picture.
  const std::vector<std::uint8_t> pixels = render(
      testing::node(1, "velto.io.fileinput") + "," + testing::node(2, "velto.ai.imagetext") + "," +
          testing::node(3, "velto.gen.solid") + "," + testing::node(4, "velto.logic.switch"),
      testing::link(1, 0, 2, 0) + "," + testing::link(1, 0, 4, 0) + "," + testing::link(3, 0, 4, 1) + "," +
          testing::link(2, 4, 4, 2));
  EXPECT_EQ(pixels, bytes_);
}

}  // namespace
}  // namespace velto
