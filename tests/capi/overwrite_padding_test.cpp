// The writers that take tiles without zeroing them first (they overwrite every
// sample inside the image): whatever the pool's tiles held before, the samples
// beyond the image's edge come out 0 and the result is the same. Each path
// runs twice, on a pool whose tiles were left full of NaN and on one whose
// tiles were left full of another value; a sample a writer skipped would
// differ between the two, a padding sample would not be 0.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/host_pixels.h"
#include "core/buffer_pool.h"
#include "core/canvas.h"
#include "core/color.h"
#include "core/curve.h"
#include "core/image_buffer.h"
#include "core/lut3d.h"
#include "engine/job_system.h"
#include "nodes/ai_imaging/color_transfer.h"
#include "nodes/ai_imaging/colorize_compose.h"
#include "nodes/ai_imaging/style_rows.h"
#include "nodes/ai_imaging/style_transfer.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/vision/quad_mask.h"
#include "nodes/vision/registration_warp.h"
#include "platform/isolated_svg_drawing.h"
#include "platform/pdf_renderer.h"
#include "runtime/registration_lists.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/node_test_support.h"
#include "tests/support/pdf_file.h"
#include "tests/support/temp_folder.h"
#include "vision/upscaler.h"

namespace velto::capi {
namespace {

using testing::NodeTestEnv;

constexpr int kWidth = 300;   // one full tile and a part one across
constexpr int kHeight = 270;  // and down

// Leaves `count` tiles of every channel count in the pool, each sample `value`.
void dirtyPool(core::BufferPool& pool, float value) {
  std::vector<std::shared_ptr<core::Tile>> held;
  for (int channels = 1; channels <= 4; ++channels) {
    for (auto& tile : pool.acquireTiles(channels, 8)) {
      float* data = tile->mutableData();
      for (std::size_t i = 0; i < tile->sampleCount(); ++i) data[i] = value;
      held.push_back(std::move(tile));
    }
  }
}  // released here: back into the pool's free lists

float sampleOf(int x, int y, int c) {
  return static_cast<float>((x * 7 + y * 13 + c * 31) % 97) / 96.0f;
}

// The samples of every tile beyond the image's edge are all +0.
void expectPaddingIsZero(core::ImageBuffer const& image, std::string const& name) {
  ASSERT_FALSE(image.tiles.empty()) << name;
  auto const channels = static_cast<std::size_t>(image.desc.channels);
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < image.tilesAcross(); ++tx) {
      float const* data = image.tile(tx, ty)->data;
      for (int y = 0; y < core::kTileSize; ++y) {
        for (int x = 0; x < core::kTileSize; ++x) {
          if (tx * core::kTileSize + x < image.desc.width && ty * core::kTileSize + y < image.desc.height) continue;
          for (std::size_t c = 0; c < channels; ++c) {
            float const v = data[(static_cast<std::size_t>(y) * core::kTileSize + static_cast<std::size_t>(x)) *
                                     channels + c];
            if (std::bit_cast<std::uint32_t>(v) == 0u) continue;
            FAIL() << name << ": tile " << tx << "," << ty << " pixel " << x << "," << y << " channel " << c
                   << " is " << v;
          }
        }
      }
    }
  }
}

// The colorize and colour transfer compositions of `input`, their rows run
// through `loop` (empty: on this thread).
core::ImageBuffer composeColorizedOf(NodeTestEnv& env, core::ImageBuffer const& input, core::ParallelForFn const& loop) {
  std::vector<float> ab(2 * 3 * 3);
  for (std::size_t i = 0; i < ab.size(); ++i) ab[i] = static_cast<float>(i * 23 % 19) * 9.0f - 80.0f;
  return nodes::detail::colorize::composeColorized(input, ab, 3, 1.0f, env.pool, loop);
}
core::ImageBuffer composeStyledOf(NodeTestEnv& env, core::ImageBuffer const& input, core::ParallelForFn const& loop) {
  nodes::detail::styletransfer::ColorTransfer transfer;
  transfer.referenceMean = {40.0, 30.0, -20.0};
  return nodes::detail::styletransfer::composeStyled(input, nodes::detail::styletransfer::transferredRows(input, transfer),
                                                     0.8f, input.desc.channels > 1, env.pool, loop);
}

// The upscale output pass over planes made from `input`'s samples (its first
// three channels as the colour sums, weights between 0.25 and 1), with the
// HDR planes and an alpha plane when `hdr`, its tiles run through `loop`.
core::ImageBuffer upscaleOutputOf(NodeTestEnv& env, core::ImageBuffer const& input, core::ParallelForFn const& loop,
                                  bool hdr) {
  auto const pixels = static_cast<std::size_t>(input.desc.width) * static_cast<std::size_t>(input.desc.height);
  std::vector<float> color(pixels * 3), weight(pixels), raw(pixels * 3), clamped(pixels * 3), alpha(pixels);
  for (int y = 0; y < input.desc.height; ++y) {
    for (int x = 0; x < input.desc.width; ++x) {
      auto const p = static_cast<std::size_t>(y) * static_cast<std::size_t>(input.desc.width) + static_cast<std::size_t>(x);
      weight[p] = 0.25f + 0.75f * sampleOf(x, y, 3);
      alpha[p] = sampleOf(y, x, 3);
      for (int c = 0; c < 3; ++c) {
        auto const i = p * 3 + static_cast<std::size_t>(c);
        color[i] = input.pixel(x, y, c % input.desc.channels) * weight[p];
        raw[i] = 1.5f * sampleOf(y, x, c);
        clamped[i] = std::min(raw[i], 1.0f);
      }
    }
  }
  vision::UpscaleOutputPlanes planes;
  planes.width = input.desc.width;
  planes.height = input.desc.height;
  planes.colorSums = color.data();
  planes.weightSums = weight.data();
  if (hdr) {
    planes.hdrRaw = raw.data();
    planes.hdrClamped = clamped.data();
    planes.alpha = alpha.data();
  }
  return vision::upscaleOutputPass(planes, env.pool, loop);
}

// A PNG of a four-channel picture written and decoded into tiles, with `ctx`
// as the decoder's context; no value when the decode gives none.
std::optional<core::ImageBuffer> decodeWrittenPicture(NodeTestEnv& env, runtime::EvalContext* ctx) {
  testing::TempFolder folder("overwrite_padding");
  std::string const file = (folder.path() / "in.png").string();
  core::ImageBuffer picture = testing::makeImage(env.pool, kWidth, kHeight, 4, sampleOf);
  nodes::detail::ImageWriteOptions options;
  options.format = 1;
  std::string error;
  EXPECT_TRUE(nodes::detail::writeImageFile(picture, file, options, error)) << error;
  return nodes::detail::decodeImageFileToTiles(file, error, ctx, env.pool, {});
}

// A PDF page of 300 x 270 points, one full tile and a part one each way at
// 72 dpi, with anti-aliased shapes over part of it and paper elsewhere,
// written into `folder`.
std::string pdfPageFile(testing::TempFolder const& folder) {
  testing::PdfPage page;
  page.mediaBox = "0 0 300 270";
  page.content = "0.2 0.5 0.9 rg 5.3 5.6 140.2 150.7 re f 1 0 0 rg 100.5 20.3 130.1 230.4 re f";
  std::string const file = (folder.path() / "page.pdf").string();
  std::ofstream(file, std::ios::binary) << testing::makePdf({page});
  return file;
}

std::vector<std::pair<std::string, runtime::ParamValue>> pdfParams(std::string const& file, long long background) {
  return {{"file", file}, {"dpi", 72.0}, {"background", background}};
}

// A drawing of 300 x 270 px, one full tile and a part one each way, with
// anti-aliased shapes over part of it and nothing elsewhere, written into
// `folder`.
std::string svgDrawingFile(testing::TempFolder const& folder) {
  std::string const file = (folder.path() / "drawing.svg").string();
  std::ofstream(file, std::ios::binary)
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"270\">"
         "<rect x=\"5.3\" y=\"5.6\" width=\"140.2\" height=\"150.7\" fill=\"#3380e6\"/>"
         "<circle cx=\"200.5\" cy=\"180.3\" r=\"80.1\" fill=\"#ff0000\" fill-opacity=\"0.6\"/></svg>";
  return file;
}

// The SVG node's output over the drawing in `file`, under no background or
// a half-transparent one, its helper from the build tree; `prepare` sets up
// the run's context first.
core::ImageBuffer svgLoadOf(NodeTestEnv& env, std::string const& file, bool background,
                            std::function<void(testing::TestEvalContext&)> const& prepare) {
  EXPECT_TRUE(nodes::registerIoNodes(env.nodes, env.builtin));
  platform::setSvgHelperSettings({.program = VELTO_SVG_HELPER});
  std::unique_ptr<runtime::INode> node = env.createNode("velto.io.svgload");
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setParam("file", file);
  ctx.setParam("width", static_cast<long long>(kWidth));
  ctx.setParam("background", background ? core::Color{0.2f, 0.9f, 0.4f, 0.5f} : core::Color{});
  prepare(ctx);
  ctx.run(*node);
  platform::setSvgHelperSettings({});
  EXPECT_FALSE(ctx.errorSet) << ctx.error;
  core::ImageBuffer const* out = ctx.outputs.empty() ? nullptr : testing::valueImage(ctx.outputs[0]);
  return out != nullptr ? *out : core::ImageBuffer();
}

// A five-point look that is no identity, every channel mixed with the others.
core::Value lookValue(NodeTestEnv& env) {
  core::Lut3d lut;
  lut.size = 5;
  for (int i = 0; i < 5 * 5 * 5; ++i) {
    const float r = static_cast<float>(i % 5) / 4.0f, g = static_cast<float>(i / 5 % 5) / 4.0f,
                b = static_cast<float>(i / 25) / 4.0f;
    lut.data.insert(lut.data.end(), {0.7f * r + 0.3f * g * b, g * g, 1.1f - b});
  }
  return core::makeValue<core::Lut3d>(env.builtin.lut, std::move(lut));
}

// The box mask of a few boxes, one over the tiles' corner and one past the
// image's edge, with a soft edge, on the loop of `ctx`.
core::ImageBuffer boxMaskOf(testing::TestEvalContext& ctx) {
  const std::vector<nodes::detail::PixelPolygon> boxes = {{20.0f, 60.0f, 140.0f, 64.0f, 140.0f, 30.0f, 20.0f, 26.0f},
                                                          {240.0f, 270.0f, 280.0f, 270.0f, 280.0f, 240.0f, 240.0f, 240.0f},
                                                          {290.0f, 280.0f, 330.0f, 280.0f, 330.0f, 200.0f, 290.0f, 200.0f}};
  return nodes::detail::renderQuadMask(ctx, kWidth, kHeight, boxes, {0.0f, 3.0f, false});
}

struct Path {
  std::string name;
  // Runs the writer with tiles from the environment's pool.
  std::function<core::ImageBuffer(NodeTestEnv&, engine::JobSystem&)> run;
};

// A second input for the nodes that blend a layer over their image: smaller
// than the image, so that the layer's edge lies inside it.
core::Value layerInput(NodeTestEnv& env) {
  return testing::imageValue(env, testing::makeImage(env.pool, kWidth - 40, kHeight - 30, 4, sampleOf));
}

// The node's output `output` (a split node has several planes); with
// `layered`, a layer (layerInput) as the second input.
Path nodePath(std::string typeId, int channels, std::vector<std::pair<std::string, runtime::ParamValue>> params = {},
              int output = 0, bool layered = false) {
  std::string name = typeId + ", " + std::to_string(channels) + " channels" +
                     (output != 0 ? ", output " + std::to_string(output) : "");
  return {name, [typeId, channels, params, output, layered](NodeTestEnv& env, engine::JobSystem&) {
            core::ImageBuffer input = testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf);
            std::vector<core::Value> inputs = {testing::imageValue(env, input)};
            if (layered) inputs.push_back(layerInput(env));
            testing::NodeRun run = testing::runNode(env, typeId, std::move(inputs), params);
            EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
            return run.image(output) != nullptr ? *run.image(output) : core::ImageBuffer();
          }};
}

// The planes of the split nodes, one path each.
constexpr std::pair<const char*, int> kSplits[] = {{"velto.channel.split", 4},
                                                   {"velto.color.hsvsplit", 3},
                                                   {"velto.color.labsplit", 3},
                                                   {"velto.color.cmyksplit", 4}};

// The merge nodes with the number of planes they are given: the channel merge
// also without its optional alpha.
constexpr std::pair<const char*, int> kMerges[] = {{"velto.channel.merge", 4},
                                                   {"velto.channel.merge", 3},
                                                   {"velto.color.hsvmerge", 3},
                                                   {"velto.color.labmerge", 3},
                                                   {"velto.color.cmykmerge", 4}};

// One-channel planes for a merge; the second is smaller than the first, so
// part of every output pixel's samples come from the merge's fallback.
std::vector<core::Value> mergeInputs(NodeTestEnv& env, int planes) {
  std::vector<core::Value> inputs;
  for (int k = 0; k < planes; ++k) {
    const int width = k == 1 ? kWidth - 40 : kWidth;
    const int height = k == 1 ? kHeight - 30 : kHeight;
    inputs.push_back(testing::imageValue(
        env, testing::makeImage(env.pool, width, height, 1,
                                [k](int x, int y, int) { return sampleOf(x, y, k); })));
  }
  return inputs;
}

Path mergePath(std::string typeId, int planes) {
  return {typeId + ", " + std::to_string(planes) + " planes", [typeId, planes](NodeTestEnv& env, engine::JobSystem&) {
            testing::NodeRun run = testing::runNode(env, typeId, mergeInputs(env, planes), {});
            EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
            return run.image(0) != nullptr ? *run.image(0) : core::ImageBuffer();
          }};
}

// The warps, which write every pixel of their output: rotations onto the
// input's canvas and onto a larger one, with each outside rule.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, runtime::ParamValue>>>> warpNodes() {
  return {{"velto.transform.rotate", {{"angle", 7.0}, {"interpolation", 1LL}}},
          {"velto.transform.rotate", {{"angle", -20.0}, {"canvas", 1LL}, {"edge", 1LL}}},
          {"velto.transform.transform", {{"rotation", 7.0}, {"scale", 0.9}, {"edge", 2LL}}},
          {"velto.transform.perspective", {{"x1", 0.05}, {"y1", 0.03}, {"x2", 0.96}, {"interpolation", 2LL}}},
          {"velto.transform.distort", {{"strength", 0.6}, {"radius", 100.0}}},
          {"velto.transform.droste", {{"innerRadius", 30.0}, {"outerRadius", 120.0}}},
          {"velto.transform.gridwarp", {{"cols", 2LL}, {"rows", 2LL},
                                        {"points", std::string("0.02,0.01;-0.03,0.02;0.01,-0.02;0,0.03")},
                                        {"edge", 2LL}}}};
}

// The registration node's warp of `input` on the context's loop: a slight
// homography that leaves some of the output outside the source, with each
// edge rule.
core::ImageBuffer registrationWarpOf(testing::TestEvalContext& ctx, core::ImageBuffer const& input, bool repeatEdge) {
  vision::Matrix3 const inverse = {{{0.98, 0.17, -20.3}, {-0.17, 0.98, 31.7}, {2e-4, -1e-4, 1.0}}};
  return nodes::detail::warpImage(ctx, input, inverse, repeatEdge);
}

std::vector<Path> paths() {
  std::vector<Path> list;
  list.push_back({"image for overwrite", [](NodeTestEnv& env, engine::JobSystem&) {
                    core::ImageDesc desc;
                    desc.width = kWidth;
                    desc.height = kHeight;
                    desc.channels = 3;
                    core::ImageBuffer image(desc, env.pool, core::TileFill::ForOverwrite);
                    for (int y = 0; y < kHeight; ++y) {
                      for (int x = 0; x < kWidth; ++x) {
                        for (int c = 0; c < 3; ++c) image.setPixel(x, y, c, sampleOf(x, y, c));
                      }
                    }
                    return image;
                  }});
  list.push_back({"copy of a shared tile", [](NodeTestEnv& env, engine::JobSystem&) {
                    core::ImageBuffer original = testing::makeImage(env.pool, kWidth, kHeight, 2, sampleOf);
                    core::ImageBuffer copy = original;
                    copy.setPixel(5, 5, 0, 2.0f);  // copies the tile it writes
                    return copy;
                  }});
  for (int channels : {3, 4}) {
    for (int depth : {8, 16}) {
      list.push_back({"host pixels, " + std::to_string(channels) + " channels, depth " + std::to_string(depth),
                      [channels, depth](NodeTestEnv& env, engine::JobSystem& jobs) {
                        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kWidth * kHeight * channels * depth / 8));
                        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 % 251);
                        ProfileTransforms none;
                        return hostImageToLinear(testing::hostImage(bytes, kWidth, kHeight, channels, depth), none,
                                                 env.pool, &jobs);
                      }});
    }
  }
  // The generators, which take no input.
  for (const char* generator : {"velto.gen.noise", "velto.gen.gradient"}) {
    for (long long mode : {0LL, 1LL, 2LL}) {
      const std::vector<std::pair<std::string, runtime::ParamValue>> params = {
          {"width", static_cast<long long>(kWidth)},
          {"height", static_cast<long long>(kHeight)},
          {std::string_view(generator) == "velto.gen.noise" ? "mode" : "type", mode}};
      list.push_back({std::string(generator) + ", mode " + std::to_string(mode),
                      [generator, params](NodeTestEnv& env, engine::JobSystem&) {
                        testing::NodeRun run = testing::runNode(env, generator, {}, params);
                        EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
                        return run.image() != nullptr ? *run.image() : core::ImageBuffer();
                      }});
    }
  }
  list.push_back({"decoded file", [](NodeTestEnv& env, engine::JobSystem&) {
                    std::optional<core::ImageBuffer> decoded = decodeWrittenPicture(env, nullptr);
                    EXPECT_TRUE(decoded.has_value());
                    return decoded ? *decoded : core::ImageBuffer();
                  }});
  for (long long background : {0LL, 1LL}) {
    if (!platform::pdfRenderingAvailable()) break;
    // One file for both runs: the image carries its path.
    auto const folder = std::make_shared<testing::TempFolder>("overwrite_padding_pdf");
    list.push_back({"PDF page, background " + std::to_string(background),
                    [background, folder, file = pdfPageFile(*folder)](NodeTestEnv& env, engine::JobSystem&) {
                      EXPECT_TRUE(nodes::registerIoNodes(env.nodes, env.builtin));
                      testing::NodeRun run = testing::runNode(env, "velto.io.pdfload", {}, pdfParams(file, background));
                      EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
                      return run.image(0) != nullptr ? *run.image(0) : core::ImageBuffer();
                    }});
  }
  for (bool background : {false, true}) {
    auto const folder = std::make_shared<testing::TempFolder>("overwrite_padding_svg");
    list.push_back({std::string("SVG drawing, ") + (background ? "over a background" : "alone"),
                    [background, folder, file = svgDrawingFile(*folder)](NodeTestEnv& env, engine::JobSystem&) {
                      return svgLoadOf(env, file, background, [](testing::TestEvalContext&) {});
                    }});
  }
  for (int channels = 1; channels <= 4; ++channels) {
    list.push_back(nodePath("velto.filter.invert", channels));
    list.push_back(nodePath("velto.filter.levels", channels, {{"gamma", 1.7}}));
    list.push_back(nodePath("velto.adjust.saturation", channels));
    list.push_back(nodePath("velto.filter.boxblur", channels, {{"radius", 3.0}}));
    list.push_back(nodePath("velto.filter.gaussianblur", channels, {{"radius", 4.0}}));
    list.push_back(nodePath("velto.filter.rank", channels, {{"mode", 0LL}, {"radius", 2LL}}));
    list.push_back(nodePath("velto.filter.rank", channels, {{"mode", 1LL}, {"radius", 5LL}}));
    list.push_back(nodePath("velto.filter.morphology", channels, {{"operation", 0LL}, {"radius", 3LL}}));
    list.push_back(nodePath("velto.filter.morphology", channels, {{"operation", 1LL}, {"radius", 1LL}}));
    for (long long method : {0LL, 1LL, 3LL}) {
      list.push_back(nodePath("velto.adjust.autothreshold", channels, {{"method", method}, {"windowRadius", 5LL}}));
    }
    list.push_back(nodePath("velto.adjust.huesat", channels, {{"hue", 30.0}, {"saturation", 0.2}}));
    for (long long mode : {0LL, 1LL}) {
      list.push_back(nodePath("velto.color.primarymixer", channels, {{"mode", mode}, {"hueR", 20.0}, {"satC", 0.5}}));
    }
    list.push_back(nodePath("velto.adjust.histeq", channels, {{"mode", 1LL}, {"tiles", 3LL}}));
    list.push_back(nodePath("velto.adjust.histeq", channels, {{"mode", 0LL}}));
    list.push_back(nodePath("velto.adjust.retinex", channels, {{"mode", 1LL}, {"radius1", 2.0}, {"radius2", 5.0}}));
    list.push_back(nodePath("velto.curve.rgb", channels,
                            {{"master", core::Curve({{0, 0.1f}, {0.5f, 0.6f}, {1, 0.9f}})}, {"strength", 0.7}}));
    for (auto const& [typeId, planes] : kSplits) {
      for (int output = 0; output < planes; ++output) list.push_back(nodePath(typeId, channels, {}, output));
    }
    core::Curve const lifted({{0, 0.1f}, {0.5f, 0.6f}, {1, 0.9f}});
    list.push_back(nodePath("velto.adjust.selectivecolorcurves", channels, {{"hueVsHue", lifted}, {"lumVsLum", lifted}}));
    list.push_back(nodePath("velto.adjust.selectivecolorcurves", channels, {{"hueVsSat", lifted}, {"colorSpace", 2LL}}));
    list.push_back(nodePath("velto.filter.curvemask", channels, {{"curve", lifted}}));
    list.push_back(nodePath("velto.filter.curvemask", channels, {{"channel", 0LL}, {"curve", lifted}}));
    list.push_back(nodePath("velto.adjust.bwmixer", channels, {{"zoneRed", lifted}}));
    list.push_back(nodePath("velto.adjust.bwmixer", channels, {{"mode", 1LL}, {"master", lifted}}));
    for (int output = 0; output < 2; ++output) {
      list.push_back(nodePath("velto.adjust.huetonecurve", channels, {{"tone", lifted}, {"colorSpace", 4LL}}, output));
    }
    core::Color const tint{0.1f, 0.0f, -0.1f, 1.0f};
    list.push_back(nodePath("velto.adjust.colorwheels", channels,
                            {{"liftMaster", 0.05}, {"gammaColor", tint}, {"gainMaster", 0.1}}));
    list.push_back(nodePath("velto.adjust.logwheels", channels, {{"shadowColor", tint}, {"highlightMaster", -0.1}}));
    list.push_back(nodePath("velto.adjust.sigmoidcontrast", channels, {{"contrastLow", 1.5}, {"contrastHigh", 1.8}}));
    list.push_back(nodePath("velto.adjust.sigmoidcontrast", channels,
                            {{"contrastLow", 0.7}, {"preserveSaturation", false}}));
    for (int output = 0; output < 2; ++output) {
      list.push_back(nodePath("velto.filter.maskbuilder", channels, {{"q2Active", true}, {"q2Space", 1LL}}, output));
      list.push_back(nodePath("velto.blend.blendif", channels, {{"thisGrayBlack", 40.0}, {"thisGraySplitBlack", 90.0}},
                              output, true));
    }
    for (long long preset : {3LL, 10LL}) list.push_back(nodePath("velto.color.cst", channels, {{"preset", preset}}));
    for (long long encoding : {0LL, 1LL, 2LL}) {
      list.push_back(nodePath("velto.color.acesoutput", channels, {{"encoding", encoding}}));
    }
    list.push_back(nodePath("velto.color.gamutcompress", channels, {{"threshold", 0.05}}));
    for (long long mode : {0LL, 1LL}) {
      list.push_back(nodePath("velto.color.tetrawarp", channels,
                              {{"mode", mode}, {"redHue", 20.0}, {"blueSat", 0.3}, {"blackLuma", 0.02}}));
    }
    for (double gamma : {1.0, 2.2}) {
      list.push_back(nodePath("velto.color.matrix", channels, {{"m12", 0.3}, {"gainR", 1.1}, {"gamma", gamma}}));
    }
    for (int output : {0, 1}) {
      list.push_back(
          nodePath("velto.filter.skintone", channels, {{"alignment", 0.5}, {"saturationLimiting", 0.2}}, output));
    }
    list.push_back(nodePath("velto.filter.skintone", channels, {}, 1));
    for (long long mode : {0LL, 1LL, 3LL, 4LL}) {
      list.push_back(nodePath("velto.analyze.falsecolor", channels, {{"mode", mode}, {"opacity", 0.6}}));
    }
    list.push_back(nodePath("velto.analyze.falsecolor", channels, {{"mode", 4LL}, {"legend", true}}));
    // The colour checker's fits on the image taken as the chart: white balance
    // alone on every channel count, the matrix, the curve and the fine
    // correction where the image has colour.
    for (long long fitMode : {1LL, 0LL, 2LL, 3LL}) {
      if (fitMode != 1 && channels < 3) continue;
      list.push_back(nodePath("velto.color.colorchecker", channels, {{"mode", 1LL}, {"fitMode", fitMode}}));
    }
    // The film print's row writers: colour density darkening some pixels and
    // keeping the others, with and without the subtractive spread; printer
    // lights with and without the split grade.
    list.push_back(nodePath("velto.adjust.colordensity", channels, {{"densityR", 0.5}, {"densitySkin", 0.3}}));
    list.push_back(nodePath("velto.adjust.colordensity", channels, {{"subtractiveSaturation", -0.4}}));
    list.push_back(nodePath("velto.color.printerlights", channels, {{"exposure", 0.5}}));
    list.push_back(nodePath("velto.color.printerlights", channels, {{"contrast", 1.3}, {"splitShadows", 0.7}}));
    // The density node's three modes: density, inversion and saturate.
    for (long long mode : {0LL, 1LL, 2LL}) {
      list.push_back(nodePath("velto.adjust.density", channels, {{"mode", mode}, {"saturationCoupling", 1.5}}));
    }
  }
  list.push_back(nodePath("velto.adjust.channelmixer", 3));
  for (auto const& [typeId, planes] : kMerges) list.push_back(mergePath(typeId, planes));
  for (int channels : {3, 4}) {
    for (long long domain : {0LL, 1LL}) {
      list.push_back({"velto.lut.apply, " + std::to_string(channels) + " channels, domain " + std::to_string(domain),
                      [channels, domain](NodeTestEnv& env, engine::JobSystem&) {
                        core::ImageBuffer input = testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf);
                        testing::NodeRun run = testing::runNode(
                            env, "velto.lut.apply", {testing::imageValue(env, input), lookValue(env)}, {{"domain", domain}});
                        EXPECT_FALSE(run.ctx->errorSet) << run.ctx->error;
                        return run.image(0) != nullptr ? *run.image(0) : core::ImageBuffer();
                      }});
    }
  }
  for (int channels = 1; channels <= 4; ++channels) {
    list.push_back(nodePath("velto.filter.magicwand", channels));
    list.push_back(nodePath("velto.filter.magicwand", channels, {{"antiAlias", true}, {"feather", 4.0}, {"invert", true}}));
  }
  for (int channels : {1, 3, 4}) {
    std::string const suffix = ", " + std::to_string(channels) + " channels";
    list.push_back({"colorize composition" + suffix, [channels](NodeTestEnv& env, engine::JobSystem&) {
                      return composeColorizedOf(env, testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf), {});
                    }});
    list.push_back({"colour transfer composition" + suffix, [channels](NodeTestEnv& env, engine::JobSystem&) {
                      return composeStyledOf(env, testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf), {});
                    }});
  }
  list.push_back({"box mask", [](NodeTestEnv& env, engine::JobSystem&) {
                    testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
                    return boxMaskOf(ctx);
                  }});
  for (bool hdr : {false, true}) {
    list.push_back({std::string("upscale output pass") + (hdr ? ", HDR and alpha planes" : ""),
                    [hdr](NodeTestEnv& env, engine::JobSystem& jobs) {
                      core::ParallelForFn const loop = [&jobs](std::size_t count,
                                                               std::function<void(std::size_t, std::size_t)> const& body) {
                        engine::runParallelFor(&jobs, nullptr, count, body);
                      };
                      return upscaleOutputOf(env, testing::makeImage(env.pool, kWidth, kHeight, 3, sampleOf), loop, hdr);
                    }});
  }
  for (long long interpolation : {2LL, 4LL, 6LL}) {
    list.push_back(nodePath("velto.transform.resize", 4,
                            {{"width", 170LL}, {"height", 290LL}, {"interpolation", interpolation}}));
  }
  for (int channels = 1; channels <= 4; ++channels) {
    // Copies by index tables: the rectangle, the mirrors and the moves, whose
    // uncovered pixels (transparent edge) are written as zeros.
    list.push_back(nodePath("velto.transform.crop", channels, {{"x", 8LL}, {"y", 37LL}, {"width", 250LL}}));
    // Without the service the smart crop cuts the centred square, 15 px in.
    list.push_back(nodePath("velto.ai.smartcrop", channels, {{"aspect", 1LL}}));
    for (long long direction : {0LL, 1LL, 2LL}) {
      list.push_back(nodePath("velto.transform.flip", channels, {{"direction", direction}}));
    }
    for (long long edge : {0LL, 1LL, 2LL, 3LL}) {
      list.push_back(nodePath("velto.transform.move", channels, {{"x", 37.0}, {"y", -11.0}, {"edge", edge}}));
    }
    // The depth and light nodes with a smaller map (the layer) on input 1.
    list.push_back(nodePath("velto.filter.depthfog", channels, {{"desaturate", 0.5}}, 0, true));
    list.push_back(nodePath("velto.filter.depthfog", channels, {{"heightFogStrength", 0.5}}, 0, true));
    list.push_back(nodePath("velto.filter.relight", channels, {{"specularStrength", 0.5}}, 0, true));
    list.push_back(nodePath("velto.filter.relight", channels, {{"lightType", 1LL}}, 0, true));
    // The keyers, both outputs, with a smaller garbage matte or clean plate
    // on input 1; the channel booleans with and without a smaller image B;
    // the host's mask with and without its feather.
    for (int output = 0; output < 2; ++output) {
      list.push_back(nodePath("velto.filter.chromakey", channels, {{"spill", 0.7}}, output));
      list.push_back(nodePath("velto.filter.chromakey", channels, {{"screen", 1LL}, {"invert", true}}, output, true));
      list.push_back(nodePath("velto.filter.differencekey", channels, {{"metric", 2LL}}, output, true));
      list.push_back(nodePath("velto.filter.differencekey", channels, {{"denoise", 2LL}}, output, true));
    }
    list.push_back(nodePath("velto.channel.booleans", channels, {{"sourceR", 4LL}, {"opA", 3LL}}));
    list.push_back(nodePath("velto.channel.booleans", channels, {{"opR", 3LL}, {"sourceA", 9LL}}, 0, true));
    list.push_back(nodePath("velto.io.hostmaskout", channels, {{"invert", true}}));
    list.push_back(nodePath("velto.io.hostmaskout", channels, {{"feather", 3.0}}));
  }
  for (int channels : {1, 3, 4}) {
    for (auto const& [typeId, params] : warpNodes()) list.push_back(nodePath(typeId, channels, params));
  }
  for (int channels : {1, 2, 3, 4}) {
    for (bool repeatEdge : {false, true}) {
      std::string const name = "registration warp, " + std::to_string(channels) + " channels";
      list.push_back({name + (repeatEdge ? ", edge repeated" : ""),
                      [channels, repeatEdge](NodeTestEnv& env, engine::JobSystem&) {
                        testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
                        core::ImageBuffer const input = testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf);
                        return registrationWarpOf(ctx, input, repeatEdge);
                      }});
    }
  }
  for (int channels = 1; channels <= 4; ++channels) {
    list.push_back(nodePath("velto.gen.shapemask", channels, {{"rotation", 20.0}}));
    list.push_back(nodePath("velto.gen.shapemask", channels, {{"shape", 1LL}, {"feather", 0.0}, {"invert", true}}));
  }
  // The drawing canvas as an image and as its alpha, on the pool's own loop
  // and on a pool without one.
  for (bool onWorkers : {false, true}) {
    for (int channels : {4, 1}) {
      list.push_back({std::string(channels == 4 ? "canvas" : "canvas alpha") + (onWorkers ? ", on workers" : ""),
                      [channels, onWorkers](NodeTestEnv& env, engine::JobSystem& jobs) {
                        nodes::detail::RgbaCanvas canvas(kWidth, kHeight);
                        for (std::size_t i = 0; i < canvas.pixels.size(); ++i) {
                          canvas.pixels[i] = sampleOf(static_cast<int>(i / 4 % kWidth), static_cast<int>(i / 4 / kWidth),
                                                      static_cast<int>(i % 4));
                        }
                        if (onWorkers) {
                          env.pool.setParallelLoop(
                              [&jobs](std::size_t count, std::function<void(std::size_t, std::size_t)> const& body) {
                                engine::runParallelFor(&jobs, nullptr, count, body);
                              });
                        }
                        core::ImageBuffer image = channels == 4 ? nodes::detail::canvasToImage(canvas, env.pool)
                                                                : nodes::detail::canvasAlphaToMask(canvas, env.pool);
                        env.pool.setParallelLoop(nullptr);
                        return image;
                      }});
    }
  }
  // The chromatic fringe: red scaled alone, and red and blue (a one- or
  // two-channel image has no blue), each sample copied or blended.
  for (int channels : {1, 2, 3, 4}) {
    list.push_back(nodePath("velto.filter.chromab", channels, {{"strengthRed", 0.03}, {"strengthBlue", 0.0}}));
    list.push_back(nodePath("velto.filter.chromab", channels, {{"strengthRed", -0.02}, {"centerX", 0.3}}));
  }
  // The gate weave blends or carries every sample; the vignette scales or
  // copies every sample, with and without the dither.
  for (int channels : {1, 2, 3, 4}) {
    list.push_back(nodePath("velto.filter.gateweave", channels, {{"weaveAmplitudeX", 20.0}, {"edge", 0LL}}));
    list.push_back(nodePath("velto.filter.gateweave", channels, {{"weaveAmplitudeY", 3.0}, {"edge", 2LL}}));
    list.push_back(nodePath("velto.filter.vignette", channels, {{"amount", -0.6}}));
    list.push_back(nodePath("velto.filter.vignette", channels, {{"amount", 0.4}, {"blend", 2LL}, {"dither", true}}));
  }
  // The watermark with the smaller layer as its logo, both outputs: the
  // marked image copies or composites every pixel.
  for (int channels : {1, 2, 3, 4}) {
    for (int output = 0; output < 2; ++output) {
      list.push_back(nodePath("velto.render.watermark", channels, {{"text", std::string()}, {"logoScale", 20.0}}, output,
                              true));
    }
  }
  return list;
}

// Both tables run in shards, each a test of its own, so that a sanitizer
// build, where every node runs many times slower, runs them side by side
// within its time limit. Shard s takes the paths s, s + kShards, ...
constexpr int kShards = 8;

class OverwritePadding : public ::testing::TestWithParam<int> {
 protected:
  // The entries of `list` this shard takes.
  template <class T>
  std::vector<T> shardOf(std::vector<T> const& list) const {
    std::vector<T> taken;
    for (std::size_t i = static_cast<std::size_t>(GetParam()); i < list.size(); i += kShards) taken.push_back(list[i]);
    return taken;
  }
};

INSTANTIATE_TEST_SUITE_P(Shards, OverwritePadding, ::testing::Range(0, kShards));

TEST_P(OverwritePadding, EdgesAreZeroAndResultsIgnoreWhatTilesHeld) {
  engine::JobSystem jobs(2);
  for (Path const& path : shardOf(paths())) {
    std::uint64_t hashes[2] = {};
    int run = 0;
    for (float garbage : {std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
      NodeTestEnv env;
      ASSERT_TRUE(nodes::registerBuiltinNodes(env.nodes, env.builtin));
      dirtyPool(env.pool, garbage);
      core::ImageBuffer const image = path.run(env, jobs);
      expectPaddingIsZero(image, path.name);
      hashes[run++] = image.contentHash();
    }
    EXPECT_EQ(hashes[0], hashes[1]) << path.name;
  }
}

// ---- Cancelled writers ---------------------------------------------------------

// Once a run is cancelled, the engine's parallel loop skips the ranges it has
// not begun, and a node may stop between its passes; the result it still hands
// on must not show what the pool's tiles held. `cancelAfter` 0 cancels before
// the writer starts, N once N ranges of its parallel loops have run.
struct CancelledPath {
  std::string name;
  std::function<core::ImageBuffer(NodeTestEnv&, int cancelAfter)> run;
  bool mayHandOnNothing = false;  // a cancelled decode hands on no image
  // When positive, the run is also cancelled after every count of ranges up
  // to this one: for writers of two outputs that take both outputs' tiles in
  // parallel loops first, so that one of the cancels falls inside the loop
  // that writes them.
  int everyRangeUpTo = 0;
};

void prepareCancel(testing::TestEvalContext& ctx, int cancelAfter) {
  ctx.skipRangesWhenCancelled = true;
  ctx.cancelled = cancelAfter == 0;
  ctx.cancelAfterRanges = cancelAfter;
}

// The node's output 0 after a cancelled run. Unless `inPlace`, the test keeps
// its own reference to every input, so the node writes into fresh tiles.
CancelledPath cancelledNode(std::string typeId, int channels,
                            std::vector<std::pair<std::string, runtime::ParamValue>> params = {},
                            bool inPlace = false, int output = 0, bool layered = false) {
  std::string name = typeId + ", " + std::to_string(channels) + " channels" + (inPlace ? ", in place" : "") +
                     (output != 0 ? ", output " + std::to_string(output) : "");
  return {name, [typeId, channels, params, inPlace, output, layered](NodeTestEnv& env, int cancelAfter) {
            std::unique_ptr<runtime::INode> node = env.createNode(typeId);
            testing::TestEvalContext ctx(env, node->descriptor());
            std::vector<core::Value> held;
            core::Value input = testing::imageValue(env, testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf));
            if (!inPlace) held.push_back(input);
            ctx.setInput(0, std::move(input));
            if (layered) {
              held.push_back(layerInput(env));
              ctx.setInput(1, held.back());
            }
            if (typeId == "velto.curve.apply") {
              core::Curve curve({{0.0f, 0.1f}, {0.5f, 0.7f}, {1.0f, 0.9f}});
              ctx.setInput(1, core::makeValue<core::Curve>(env.builtin.curve, std::move(curve)));
            }
            if (typeId == "velto.lut.apply") ctx.setInput(1, lookValue(env));
            for (auto const& [key, value] : params) ctx.setParam(key, value);
            prepareCancel(ctx, cancelAfter);
            ctx.run(*node);
            auto const index = static_cast<std::size_t>(output);
            core::ImageBuffer const* out = ctx.outputs.size() <= index ? nullptr : testing::valueImage(ctx.outputs[index]);
            return out != nullptr ? *out : core::ImageBuffer();
          }};
}

// A merge's output after a cancelled run, its planes held by the test.
CancelledPath cancelledMerge(std::string typeId, int planes) {
  return {typeId + ", " + std::to_string(planes) + " planes", [typeId, planes](NodeTestEnv& env, int cancelAfter) {
            std::unique_ptr<runtime::INode> node = env.createNode(typeId);
            testing::TestEvalContext ctx(env, node->descriptor());
            const std::vector<core::Value> held = mergeInputs(env, planes);
            for (std::size_t k = 0; k < held.size(); ++k) ctx.setInput(static_cast<int>(k), held[k]);
            prepareCancel(ctx, cancelAfter);
            ctx.run(*node);
            core::ImageBuffer const* out = ctx.outputs.empty() ? nullptr : testing::valueImage(ctx.outputs[0]);
            return out != nullptr ? *out : core::ImageBuffer();
          }};
}

// A composition run on the loop of a cancelled context.
CancelledPath cancelledComposition(std::string name,
                                   std::function<core::ImageBuffer(NodeTestEnv&, core::ImageBuffer const&,
                                                                   core::ParallelForFn const&)> compose) {
  return {name, [compose](NodeTestEnv& env, int cancelAfter) {
            testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
            prepareCancel(ctx, cancelAfter);
            core::ImageBuffer input = testing::makeImage(env.pool, kWidth, kHeight, 4, sampleOf);
            core::ParallelForFn const loop = [&ctx](std::size_t count,
                                                    std::function<void(std::size_t, std::size_t)> const& body) {
              ctx.parallelFor(count, body);
            };
            return compose(env, input, loop);
          }};
}

std::vector<CancelledPath> cancelledPaths() {
  std::vector<CancelledPath> list;
  for (int channels : {1, 4}) {
    list.push_back(cancelledNode("velto.filter.invert", channels));
    list.push_back(cancelledNode("velto.filter.levels", channels, {{"gamma", 1.7}}));
    list.push_back(cancelledNode("velto.curve.apply", channels));
    list.push_back(cancelledNode("velto.filter.boxblur", channels, {{"radius", 3.0}}));
    list.push_back(cancelledNode("velto.filter.gaussianblur", channels, {{"radius", 4.0}}));
    for (long long method : {0LL, 1LL, 3LL}) {
      list.push_back(cancelledNode("velto.adjust.autothreshold", channels, {{"method", method}, {"windowRadius", 5LL}}));
    }
    for (auto const& [typeId, planes] : kSplits) {
      for (int output = 0; output < planes; ++output) list.push_back(cancelledNode(typeId, channels, {}, false, output));
    }
    core::Curve const lifted({{0, 0.1f}, {0.5f, 0.6f}, {1, 0.9f}});
    list.push_back(cancelledNode("velto.adjust.selectivecolorcurves", channels, {{"hueVsHue", lifted}}));
    list.push_back(cancelledNode("velto.filter.curvemask", channels, {{"curve", lifted}}));
    list.push_back(cancelledNode("velto.adjust.bwmixer", channels, {{"zoneRed", lifted}}));
    for (int output = 0; output < 2; ++output) {
      list.push_back(cancelledNode("velto.adjust.huetonecurve", channels, {{"tone", lifted}}, false, output));
    }
    list.push_back(cancelledNode("velto.adjust.colorwheels", channels, {{"gainMaster", 0.1}}));
    list.push_back(cancelledNode("velto.adjust.logwheels", channels, {{"highlightMaster", -0.1}}));
    list.push_back(cancelledNode("velto.adjust.sigmoidcontrast", channels, {{"contrastHigh", 1.8}}));
    for (int output = 0; output < 2; ++output) {
      list.push_back(cancelledNode("velto.filter.maskbuilder", channels, {}, false, output));
      list.push_back(cancelledNode("velto.blend.blendif", channels, {{"thisGrayBlack", 40.0}}, false, output, true));
    }
    for (int output = 0; output < 2; ++output) {
      list.push_back(cancelledNode("velto.filter.chromakey", channels, {}, false, output));
      list.back().everyRangeUpTo = 6;
      list.push_back(cancelledNode("velto.filter.differencekey", channels, {{"denoise", 2LL}}, false, output, true));
      list.back().everyRangeUpTo = 18;
    }
    list.push_back(cancelledNode("velto.channel.booleans", channels, {{"opR", 3LL}, {"sourceA", 9LL}}, false, 0, true));
    list.push_back(cancelledNode("velto.io.hostmaskout", channels, {{"feather", 3.0}}));
    // Cancels up to nine ranges in fall inside the loop over the bands of rows.
    list.push_back(cancelledNode("velto.filter.rank", channels, {{"mode", 0LL}, {"radius", 2LL}}));
    list.back().everyRangeUpTo = 9;
    list.push_back(cancelledNode("velto.filter.morphology", channels, {{"operation", 1LL}, {"radius", 3LL}}));
    list.back().everyRangeUpTo = 9;
  }
  // The generators, which take no input.
  for (const char* generator : {"velto.gen.noise", "velto.gen.gradient"}) {
    list.push_back({generator, [generator](NodeTestEnv& env, int cancelAfter) {
                      std::unique_ptr<runtime::INode> node = env.createNode(generator);
                      testing::TestEvalContext ctx(env, node->descriptor());
                      ctx.setParam("width", static_cast<long long>(kWidth));
                      ctx.setParam("height", static_cast<long long>(kHeight));
                      prepareCancel(ctx, cancelAfter);
                      ctx.run(*node);
                      core::ImageBuffer const* out = ctx.outputs.empty() ? nullptr : testing::valueImage(ctx.outputs[0]);
                      return out != nullptr ? *out : core::ImageBuffer();
                    }});
  }
  list.push_back(cancelledNode("velto.lut.apply", 3, {{"domain", 0LL}}));
  list.push_back(cancelledNode("velto.lut.apply", 4, {{"domain", 1LL}}));
  // Written over the input: what a cancelled run did not reach reads 0 there too.
  list.push_back(cancelledNode("velto.filter.invert", 4, {}, true));
  list.push_back(cancelledNode("velto.adjust.saturation", 3, {{"saturation", 1.5}}));
  list.push_back(cancelledNode("velto.adjust.channelmixer", 3, {{"redFromGreen", 0.3}}));
  for (auto const& [typeId, planes] : kMerges) list.push_back(cancelledMerge(typeId, planes));
  for (int channels : {1, 4}) {
    list.push_back(cancelledNode("velto.filter.magicwand", channels));
    list.push_back(cancelledNode("velto.filter.magicwand", channels, {{"antiAlias", true}, {"contiguous", false}}));
  }
  list.push_back(cancelledNode("velto.color.cst", 4, {{"preset", 3LL}}));
  list.push_back(cancelledNode("velto.color.acesoutput", 4, {{"encoding", 1LL}}));
  list.push_back(cancelledNode("velto.color.matrix", 3, {{"m12", 0.3}}));
  for (int output : {0, 1}) list.push_back(cancelledNode("velto.filter.skintone", 4, {{"alignment", 0.5}}, false, output));
  for (long long mode : {1LL, 4LL}) {
    list.push_back(cancelledNode("velto.analyze.falsecolor", 4, {{"mode", mode}}));
    list.push_back(cancelledNode("velto.analyze.falsecolor", 1, {{"mode", mode}}));
  }
  list.push_back(cancelledNode("velto.color.colorchecker", 4, {{"mode", 1LL}, {"fitMode", 3LL}}));
  list.push_back(cancelledNode("velto.color.colorchecker", 1, {{"mode", 1LL}, {"fitMode", 1LL}}));
  list.push_back(cancelledNode("velto.adjust.colordensity", 4, {{"densityR", 0.5}, {"subtractiveSaturation", 0.3}}));
  list.push_back(cancelledNode("velto.color.printerlights", 3, {{"exposure", 0.5}}));
  list.push_back(cancelledNode("velto.adjust.density", 4));
  list.push_back(cancelledNode("velto.adjust.density", 1, {{"mode", 0LL}}));
  for (long long interpolation : {2LL, 4LL, 6LL}) {
    list.push_back(cancelledNode("velto.transform.resize", 4,
                                 {{"width", 170LL}, {"height", 290LL}, {"interpolation", interpolation}}));
  }
  for (int channels : {1, 4}) {
    list.push_back(cancelledNode("velto.gen.shapemask", channels, {{"rotation", 20.0}}));
    list.push_back(cancelledNode("velto.transform.crop", channels, {{"x", 8LL}, {"y", 37LL}}));
    list.push_back(cancelledNode("velto.ai.smartcrop", channels, {{"aspect", 1LL}}));
    list.push_back(cancelledNode("velto.transform.flip", channels, {{"direction", 2LL}}));
    list.push_back(cancelledNode("velto.transform.move", channels, {{"x", 37.0}, {"y", -11.0}}));
    list.push_back(cancelledNode("velto.filter.depthfog", channels, {{"desaturate", 0.5}}, false, 0, true));
    list.push_back(cancelledNode("velto.filter.relight", channels, {{"specularStrength", 0.5}}, false, 0, true));
    for (auto const& [typeId, params] : warpNodes()) list.push_back(cancelledNode(typeId, channels, params));
    list.push_back(cancelledNode("velto.filter.chromab", channels, {{"strengthRed", -0.02}}));
    list.push_back(cancelledNode("velto.filter.gateweave", channels, {{"weaveAmplitudeX", 20.0}}));
    list.push_back(cancelledNode("velto.filter.vignette", channels, {{"amount", -0.6}}));
    for (int output = 0; output < 2; ++output) {
      list.push_back(
          cancelledNode("velto.render.watermark", channels, {{"text", std::string()}}, false, output, true));
    }
  }
  for (int channels : {1, 4}) {
    list.push_back({"registration warp, " + std::to_string(channels) + " channels",
                    [channels](NodeTestEnv& env, int cancelAfter) {
                      testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
                      prepareCancel(ctx, cancelAfter);
                      return registrationWarpOf(ctx, testing::makeImage(env.pool, kWidth, kHeight, channels, sampleOf),
                                                false);
                    }});
  }
  list.push_back(cancelledComposition("colorize composition", composeColorizedOf));
  list.push_back(cancelledComposition("colour transfer composition", composeStyledOf));
  list.push_back(cancelledComposition("upscale output pass", [](NodeTestEnv& env, core::ImageBuffer const& input,
                                                                core::ParallelForFn const& loop) {
    return upscaleOutputOf(env, input, loop, true);
  }));
  list.push_back({"box mask", [](NodeTestEnv& env, int cancelAfter) {
                    testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
                    prepareCancel(ctx, cancelAfter);
                    return boxMaskOf(ctx);
                  }});
  for (long long background : {0LL, 1LL}) {
    if (!platform::pdfRenderingAvailable()) break;
    auto const folder = std::make_shared<testing::TempFolder>("overwrite_padding_pdf");
    list.push_back({"PDF page, background " + std::to_string(background),
                    [background, folder, file = pdfPageFile(*folder)](NodeTestEnv& env, int cancelAfter) {
                      EXPECT_TRUE(nodes::registerIoNodes(env.nodes, env.builtin));
                      std::unique_ptr<runtime::INode> node = env.createNode("velto.io.pdfload");
                      testing::TestEvalContext ctx(env, node->descriptor());
                      for (auto const& [key, value] : pdfParams(file, background)) ctx.setParam(key, value);
                      prepareCancel(ctx, cancelAfter);
                      ctx.run(*node);
                      core::ImageBuffer const* out =
                          ctx.outputs.empty() ? nullptr : testing::valueImage(ctx.outputs[0]);
                      return out != nullptr ? *out : core::ImageBuffer();
                    }});
  }
  for (bool background : {false, true}) {
    auto const folder = std::make_shared<testing::TempFolder>("overwrite_padding_svg");
    list.push_back({std::string("SVG drawing, ") + (background ? "over a background" : "alone"),
                    [background, folder, file = svgDrawingFile(*folder)](NodeTestEnv& env, int cancelAfter) {
                      return svgLoadOf(env, file, background, [cancelAfter](testing::TestEvalContext& ctx) {
                        prepareCancel(ctx, cancelAfter);
                      });
                    }});
  }
  CancelledPath decode{"decoded file", [](NodeTestEnv& env, int cancelAfter) {
                         testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
                         prepareCancel(ctx, cancelAfter);
                         std::optional<core::ImageBuffer> decoded = decodeWrittenPicture(env, &ctx);
                         return decoded ? *decoded : core::ImageBuffer();
                       }};
  decode.mayHandOnNothing = true;
  list.push_back(decode);
  return list;
}

// Every sample of every tile is +0.
void expectAllZero(core::ImageBuffer const& image, std::string const& name) {
  for (std::size_t t = 0; t < image.tiles.size(); ++t) {
    core::Tile const& tile = *image.tiles[t];
    for (std::size_t i = 0; i < tile.sampleCount(); ++i) {
      if (std::bit_cast<std::uint32_t>(tile.data[i]) == 0u) continue;
      ADD_FAILURE() << name << ": tile " << t << " sample " << i << " is " << tile.data[i];
      return;
    }
  }
}

TEST_P(OverwritePadding, CancelledWritersHandOnNothingTheTilesHeld) {
  for (CancelledPath const& path : shardOf(cancelledPaths())) {
    std::vector<int> points = {0, 1, 6};
    for (int k = 2; k <= path.everyRangeUpTo; ++k) {
      if (k != 6) points.push_back(k);
    }
    for (int cancelAfter : points) {
      std::string const name = path.name + ", cancelled after " + std::to_string(cancelAfter) + " ranges";
      std::uint64_t hashes[2] = {};
      int run = 0;
      for (float garbage : {std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        NodeTestEnv env;
        ASSERT_TRUE(nodes::registerBuiltinNodes(env.nodes, env.builtin));
        dirtyPool(env.pool, garbage);
        core::ImageBuffer const image = path.run(env, cancelAfter);
        if (image.tiles.empty() && path.mayHandOnNothing) continue;
        ASSERT_FALSE(image.tiles.empty()) << name;
        expectPaddingIsZero(image, name);
        // Cancelled from the start, nothing was reached: all of it reads 0.
        if (cancelAfter == 0) expectAllZero(image, name);
        hashes[run++] = image.contentHash();
      }
      // Partway, what was reached is computed and the rest reads 0, whatever
      // the tiles held.
      EXPECT_EQ(hashes[0], hashes[1]) << name;
    }
  }
}

}  // namespace
}  // namespace velto::capi
