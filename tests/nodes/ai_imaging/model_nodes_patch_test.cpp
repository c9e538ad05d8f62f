// The upscale, restore and colorize nodes from patches with no model
// installed: through the C API, the classic enlargement equals the resize
// node's Lanczos enlargement byte for byte, restore deblocks and denoises and
// colorize passes the picture on; through the engine, each node's warning
// reaches the run's result with its exact text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capi/patch.h"
#include "capi/velto.h"
#include "core/messages.h"
#include "engine/patch_loader.h"
#include "runtime/registration_lists.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/env_guard.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_image.h"

namespace velto {
namespace {

// Lets the unique_ptr that holds the context hand it back through the C API; unique_ptr skips the
// deleter when the pointer is null.
struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

// Stays 0 x 0 with no pixels when loading or processing failed, so a caller must check the size
// before it compares pixels.
struct Rendered {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

class ModelNodesPatch : public ::testing::Test {
 protected:
  // The context is created in the body, after the member initialisers have set the model folder
  // variables, so it starts with them already in place.
  ModelNodesPatch() {
    velto_context_options options{2};
    ctx_.reset(velto_context_create(&options));
    testing::registerCapiTestNodes(ctx_.get());
  }

  // A host picture of kWidth x kHeight RGBA bytes; `blocks` gives it 8 x 8
  // blocks of one colour each, otherwise noise of `spread` levels around 128.
  std::vector<std::uint8_t> picture(bool blocks, int spread = 256) const {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kWidth) * kHeight * 4);
    // The fixed seed makes equal arguments give equal bytes, so two separate calls can feed two
    // renders that are compared with each other.
    std::mt19937 rng(5);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int c = 0; c < 4; ++c) {
          const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 4 + c;
          if (c == 3) {
            bytes[i] = 255;
          } else if (blocks) {
            // Neighbouring blocks differ by 30 levels in each colour: pixel (0, 0) is 90, 110, 130
            // and pixel (8, 0) is 120, 140, 160.
            bytes[i] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2 == 0 ? 90 : 120) + 20 * c);
          } else {
            // A spread of 256 covers 0 to 255 and a spread of 24 covers 116 to 139. The spread
            // must lie between 1 and 256: zero would divide by zero, and a larger one would wrap
            // in the byte.
            bytes[i] = static_cast<std::uint8_t>(128 - spread / 2 + static_cast<int>(rng() % spread));
          }
        }
      }
    }
    return bytes;
  }

  // The last node's image rendered from `bytes` by fileinput → the node.
  Rendered render(std::vector<std::uint8_t> bytes, const std::string& type, const std::string& params) {
    // Output 0 of the file input feeds input 0 of the tested node; `params` is a comma-separated
    // list of members such as intParam() returns, or empty.
    const std::string json = testing::patchDocument(
        testing::node(1, "velto.io.fileinput") + "," + testing::node(2, type, params), testing::link(1, 0, 2, 0));
    velto_error* err = nullptr;
    std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_.get(), json.data(), json.size(), nullptr, &err));
    // The message has to be streamed before the error is freed, as it belongs to the error object.
    // The empty result then fails the caller's size check too.
    if (err != nullptr) {
      ADD_FAILURE() << err->message;
      velto_error_free(err);
      return {};
    }
    velto_image in = testing::hostImage(bytes, kWidth, kHeight, 4, 8);
    // Zeroed so that the free below gets a null pointer, which it ignores, if processing fails
    // without filling the image.
    velto_image out{};
    const int code = velto_patch_process(patch.get(), &in, &out, &err);
    if (err != nullptr) {
      ADD_FAILURE() << code << ": " << err->message;
      velto_error_free(err);
    }
    Rendered r;
    // The pixels are copied out before the buffer is freed; on a failure the result keeps its zero
    // size.
    if (code == 0) {
      r.width = out.width;
      r.height = out.height;
      r.pixels.assign(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.data_size);
    }
    std::free(out.data);
    return r;
  }

  // 48 x 40 holds 6 x 5 whole blocks, and the unequal sides would show a swapped width and height.
  static constexpr int kWidth = 48;  // the blockiness measure needs 32 pixels each way
  static constexpr int kHeight = 40;
  // The order of these members matters: the folder exists before its path goes into the
  // environment, and destruction runs backwards, so the context goes first, then the variables,
  // then the folder.
  testing::TempFolder folder_{"model_nodes_patch"};
  testing::EnvGuard modelDir_{"VELTO_MODEL_DIR", folder_.path().c_str()};
  testing::EnvGuard only_{"VELTO_MODEL_DIR_ONLY", "1"};
  std::unique_ptr<velto_context, ContextDeleter> ctx_;
};

// Builds one member without enclosing braces, such as "factor":{"t":"int","v":1}, so that several
// can be joined with commas.
std::string intParam(const char* key, long long v) {
  return "\"" + std::string(key) + "\":{\"t\":\"int\",\"v\":" + std::to_string(v) + "}";
}
// std::to_string writes six decimals, so 5.0 becomes 5.000000 and anything finer than that is
// lost.
std::string floatParam(const char* key, double v) {
  return "\"" + std::string(key) + "\":{\"t\":\"float\",\"v\":" + std::to_string(v) + "}";
}

TEST_F(ModelNodesPatch, ClassicUpscaleIsTheLanczosEnlargement) {
  for (const int factor : {0, 1}) {
    // The parameter is a choice, not the scale itself: 0 enlarges twice to 96 x 80 and 1 enlarges
    // four times to 192 x 160.
    const int scale = factor == 1 ? 4 : 2;
    SCOPED_TRACE(scale);
    const Rendered up = render(picture(false), "velto.ai.upscale", intParam("factor", factor));
    // The resize node gets the target size in pixels, and interpolation 4 selects Lanczos there.
    const Rendered resized = render(picture(false), "velto.transform.resize",
                                    intParam("width", kWidth * scale) + "," + intParam("height", kHeight * scale) +
                                        "," + intParam("interpolation", 4));
    EXPECT_EQ(up.width, kWidth * scale);
    EXPECT_EQ(up.height, kHeight * scale);
    // Must be fatal: two failed renders would both be empty and would pass the comparison below as
    // equal.
    ASSERT_EQ(up.pixels.size(), static_cast<std::size_t>(kWidth * scale) * kHeight * scale * 4);
    EXPECT_TRUE(up.pixels == resized.pixels);
  }
}

TEST_F(ModelNodesPatch, RestoreAndColorizeWithoutModels) {
  const std::vector<std::uint8_t> blocks = picture(true);
  const std::vector<std::uint8_t> noise = picture(false, 24);
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>* bytes;
    const char* type;
    std::string params;
    bool changes;
  };
  // The noise spans 116 to 139. The two cases that expect no change also show that 8-bit values
  // survive the trip through the patch exactly.
  const Case cases[] = {
      {"deblocked", &blocks, "velto.ai.restore", "", true},
      {"denoised", &noise, "velto.ai.restore", intParam("mode", 1) + "," + floatParam("noise", 5.0), true},
      {"restore at strength 0", &blocks, "velto.ai.restore", floatParam("strength", 0.0), false},
      {"colorize without its model", &noise, "velto.ai.colorize", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rendered r = render(*c.bytes, c.type, c.params);
    EXPECT_EQ(r.width, kWidth);
    // Stops on a failed render, whose empty pixels would otherwise differ from the input and
    // satisfy the cases that expect a change.
    ASSERT_EQ(r.pixels.size(), c.bytes->size());
    EXPECT_EQ(r.pixels != *c.bytes, c.changes);
  }
}

TEST(ModelNodesEngine, WarningsReachTheRunResult) {
  testing::TempFolder folder{"model_nodes_engine"};
  testing::EnvGuard modelDir{"VELTO_MODEL_DIR", folder.path().c_str()};
  testing::EnvGuard only{"VELTO_MODEL_DIR_ONLY", "1"};
  testing::NodeTestEnv env;
  ASSERT_TRUE(nodes::registerBuiltinNodes(env.nodes, env.builtin));
  testing::EngineTestRunner runner(env);
  struct Case {
    const char* type;
    std::uint32_t fullResolution;
    bool english;
    const char* warning;
  };
  // Upscale appears with and without the full resolution flag because its warning differs: without
  // the flag the preview is explained, with it the missing model is reported.
  const Case cases[] = {
      {"velto.ai.upscale", 1, false,
       "KI-Skalierung: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Gebe eine klassische Skalierung "
       "aus."},
      {"velto.ai.upscale", 0, false,
       "KI-Skalierung rechnet nur in voller Aufloesung -- die Vorschau zeigt eine klassische Skalierung."},
      {"velto.ai.restore", 1, false,
       "Restaurieren: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Es läuft das klassische "
       "Verfahren ohne Modell."},
      {"velto.ai.colorize", 1, false,
       "Kolorieren: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Das Bild bleibt unverändert."},
      {"velto.ai.upscale", 1, true,
       "AI Upscale: AI model missing – download it in Velto under Options › AI Models. Outputs a classic resize."},
      {"velto.ai.colorize", 1, true,
       "Colorize: AI model missing – download it in Velto under Options › AI Models. The image stays unchanged."},
  };
  float tag = 0.0f;  // a new picture each time: a cached result repeats no warning
  for (const Case& c : cases) {
    tag += 0.01f;
    // The tag runs from 0.01 to 0.06 and the pattern adds 0 to 0.40, so the values stay below 1
    // and no two cases share a picture.
    const core::ImageBuffer image = testing::makeImage(env.pool, 9, 7, 3, [tag](int x, int y, int c) {
      return tag + 0.05f * static_cast<float>((x + 2 * y + c) % 9);
    });
    SCOPED_TRACE(std::string(c.type) + (c.english ? " en" : " de"));
    // Lives for one pass of the loop and must be set before the evaluation, which produces the
    // text.
    testing::MessageLocaleGuard language(c.english ? core::MessageLocale::English : core::MessageLocale::German);
    const std::string json = testing::patchDocument(
        testing::node(1, "velto.gen.solid") + "," + testing::node(2, c.type), testing::link(1, 0, 2, 0));
    const engine::ParsedPatch parsed = engine::parsePatch(json, env.nodes, env.types, {});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // The graph has ids of its own, so the ids 1 and 2 written in the patch must be translated
    // before they can be used in the request.
    const std::uint64_t source = parsed.nodeIdMap.at(1);
    const std::uint64_t node = parsed.nodeIdMap.at(2);
    engine::EvalRequest request;
    request.snapshot = parsed.graph->snapshot();
    request.targets = {node};
    request.fullResolution = c.fullResolution;
    // The picture is supplied as the output of node 1, which is in the patch only to give the
    // tested node a linked source.
    request.injectedOutputs = {{source, testing::imageValue(env, image)}};
    const engine::EvalResult result = runner.evaluate(request);
    ASSERT_EQ(result.status, 0u) << result.message;
    // Both checks are fatal because the lines after them index the map and its list; exactly one
    // warning also rules out a repeated one.
    ASSERT_EQ(result.warnings.count(node), 1u);
    ASSERT_EQ(result.warnings.at(node).size(), 1u);
    EXPECT_EQ(result.warnings.at(node)[0], c.warning);
    // A warning does not replace the result: the node still delivers an image.
    EXPECT_NE(result.outputs.at(node)[0].getIf<core::ImageBuffer>(), nullptr);
  }
}

}  // namespace
}  // namespace velto
