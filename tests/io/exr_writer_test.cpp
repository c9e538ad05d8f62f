#include "nodes/io/exr_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "nodes/io/exr_reader.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/exr_test_support.h"

namespace velto::nodes::detail {
namespace {

class ExrWriter : public core::ScratchFolderTest {};

TEST_F(ExrWriter, ChannelsTypesAndValues) {
  const std::vector<float> pixels = {0.25f, -1.5f, 3.0f, 0.5f, 100.0f, 0.0f, 1e-3f, 1.0f};
  for (bool alpha : {true, false}) {
    for (bool half : {true, false}) {
      std::string error;
      ASSERT_TRUE(writeExrFile(at("a.exr"), 2, 1, pixels, alpha, half, error)) << error;
      const test::ExrContent exr = test::readExr(at("a.exr"));
      ASSERT_TRUE(exr.ok);
      EXPECT_EQ(exr.compression, TINYEXR_COMPRESSIONTYPE_ZIP);
      const std::vector<std::string> names =
          alpha ? std::vector<std::string>{"A", "B", "G", "R"} : std::vector<std::string>{"B", "G", "R"};
      EXPECT_EQ(exr.names, names);
      for (int type : exr.storedTypes) {
        EXPECT_EQ(type, half ? TINYEXR_PIXELTYPE_HALF : TINYEXR_PIXELTYPE_FLOAT);
      }
      const std::size_t r = alpha ? 3 : 2;
      const float tolerance = half ? 1e-3f : 0.0f;
      // Colour is stored multiplied by alpha: 0.5 on the first pixel, 1 on the second.
      const float k = alpha ? 0.5f : 1.0f;
      EXPECT_NEAR(exr.planes[r][0], 0.25f * k, tolerance);
      EXPECT_NEAR(exr.planes[r - 1][0], -1.5f * k, tolerance);
      EXPECT_NEAR(exr.planes[r - 2][0], 3.0f * k, tolerance);
      EXPECT_NEAR(exr.planes[r][1], 100.0f, half ? 0.05f : 0.0f);
      EXPECT_NEAR(exr.planes[r - 2][1], 1e-3f, half ? 1e-6f : 0.0f);
      if (alpha) {
        EXPECT_EQ(exr.planes[0][0], 0.5f);
      }
    }
  }
}

// What the writer stores, the reader gives back: straight colour, also where
// alpha is not 1.
TEST_F(ExrWriter, StraightColourReadsBack) {
  const std::vector<float> pixels = {0.18f, -0.5f, 2.0f, 0.25f, 0.3f, 0.6f, 0.9f, 0.75f, 0.4f, 0.1f, 0.7f, 1.0f};
  std::string error;
  ASSERT_TRUE(writeExrFile(at("r.exr"), 3, 1, pixels, true, false, error)) << error;
  const std::optional<DecodedImage> image = decodeExrFileToLinear(at("r.exr"), error, nullptr);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->pixels.size(), pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_NEAR(image->pixels[i], pixels[i], 1e-6f) << i;
}

TEST_F(ExrWriter, InputChecksTouchNoFile) {
  setMessageLocale(core::MessageLocale::English);
  std::string error;
  EXPECT_FALSE(writeExrFile(at("b.exr"), 0, 1, {}, true, true, error));
  EXPECT_EQ(error, "Invalid image dimensions for EXR export");
  EXPECT_FALSE(writeExrFile(at("b.exr"), 1, 1, std::vector<float>(3), true, true, error));
  EXPECT_EQ(error, "Invalid pixel data size for EXR export");
  EXPECT_FALSE(std::filesystem::exists(at("b.exr")));
  setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(writeExrFile(at("b.exr"), 1, 1, std::vector<float>(5), true, true, error));
  EXPECT_EQ(error, "Ungültige Pixeldatengröße für EXR-Export");
}

TEST_F(ExrWriter, WriteFailureNamesThePath) {
  std::filesystem::create_directories(at("folder.exr"));
  std::string error;
  EXPECT_FALSE(writeExrFile(at("folder.exr"), 1, 1, std::vector<float>(4, 0.5f), true, true, error));
  EXPECT_EQ(error, "Failed to write EXR file: " + at("folder.exr"));
  EXPECT_TRUE(std::filesystem::is_directory(at("folder.exr")));
}

}  // namespace
}  // namespace velto::nodes::detail
