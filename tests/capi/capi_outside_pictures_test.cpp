// The nodes that bring pictures from outside run through the C API: a PDF page,
// a frame of a stream source (a picture file here) and the live camera, whose
// default backend on this system finds no camera.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capi/context.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "platform/ffmpeg_loader.h"
#include "platform/pdf_renderer.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/pdf_file.h"
#include "tests/support/temp_folder.h"

namespace velto::capi {
namespace {

using testing::node;
using testing::patchDocument;

struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

class CapiOutsidePictures : public ::testing::Test {
 protected:
  CapiOutsidePictures() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Runs a patch whose first node is the source under test; the host picture
  // (2 × 2, 8-bit RGBA) only sets the result's channels and depth.
  struct Result {
    int code = -1;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::string message;
  };
  Result run(const std::string& type, const std::string& params) {
    Result r;
    const std::string json = patchDocument(node(1, type, params) + "," + node(2, "velto.io.fileinput"));
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    if (!patch) {
      r.message = err != nullptr ? err->message : "";
      velto_error_free(err);
      return r;
    }
    velto_image in = testing::hostImage(host_, 2, 2, 4, 8);
    velto_image out{};
    r.code = velto_patch_process(patch.get(), &in, &out, &err);
    if (err != nullptr) r.message = err->message;
    velto_error_free(err);
    if (r.code == 0) {
      r.width = out.width;
      r.height = out.height;
      r.pixels.assign(out.data, out.data + out.data_size);
    }
    std::free(out.data);
    return r;
  }

  velto::testing::TempFolder folder_{"capi_outside"};
  std::unique_ptr<velto_context, ContextDeleter> ctx_;
  std::vector<std::uint8_t> host_ = std::vector<std::uint8_t>(2 * 2 * 4, 255);
};

TEST_F(CapiOutsidePictures, PdfPage) {
  if (!platform::pdfRenderingAvailable()) GTEST_SKIP() << "built without a PDF renderer";
  const std::string path = write("page.pdf", velto::testing::makePdf({velto::testing::PdfPage{}}));
  const Result r = run("velto.io.pdfload", R"("file":{"t":"string","v":")" + path + R"("},"dpi":{"t":"float","v":72})");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.width, 100);
  EXPECT_EQ(r.height, 50);
  EXPECT_EQ(r.pixels[0], 255);  // red on the left half
  EXPECT_EQ(r.pixels[1], 0);
}

TEST_F(CapiOutsidePictures, StreamFrameFromAFile) {
  if (!platform::processFfmpeg().loaded) GTEST_SKIP() << platform::processFfmpeg().errorMessage;
  std::string ppm = "P6\n3 2\n255\n";
  for (int i = 0; i < 6; ++i) ppm += std::string("\xFF\x00\x00", 3);
  const std::string path = write("frame.ppm", ppm);
  const Result r = run("velto.io.rtmpinput", R"("url":{"t":"string","v":")" + path + R"("})");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.width, 3);
  EXPECT_EQ(r.height, 2);
  EXPECT_EQ(r.pixels[0], 255);
  EXPECT_EQ(r.pixels[2], 0);
}

TEST_F(CapiOutsidePictures, LiveCameraPlaceholder) {
  const Result r = run("velto.io.livecamera", "");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.width, 1);
  EXPECT_EQ(r.height, 1);
  EXPECT_EQ(r.pixels[0], 0);
  EXPECT_EQ(r.pixels[3], 255);
}

}  // namespace
}  // namespace velto::capi
