#pragma once

// What the AI mask node tests share: a fixture with a fake model backend over
// a temporary model folder (the lookup confined to it), model packages
// installed there, feature descriptions, images with a tag that makes every
// call's content new, and the three SAM packages programmed to answer.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "models/model_lookup.h"
#include "runtime/registration_lists.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"
#include "vision/model_cache.h"

namespace velto::testing {

constexpr const char* kSamEncoder = "SAM2_1TinyImageEncoderFLOAT16.mlpackage";
constexpr const char* kSamPrompt = "SAM2_1TinyPromptEncoderFLOAT16.mlpackage";
constexpr const char* kSamDecoder = "SAM2_1TinyMaskDecoderFLOAT16.mlpackage";

inline platform::FeatureDescription feature(const std::string& name, platform::FeatureKind kind, int width = 0,
                                            int height = 0) {
  platform::FeatureDescription d;
  d.name = name;
  d.kind = kind;
  if (kind == platform::FeatureKind::Image) {
    d.imageConstraint = platform::ImageConstraint{width, height, platform::kPixelFormat32BGRA};
  } else {
    d.multiArrayConstraint = platform::MultiArrayConstraint{};
  }
  return d;
}

// The elements of a half-precision array as floats (small positive values
// and 0, as prompts and labels hold).
inline std::vector<float> halfValues(const platform::MultiArray& a) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < a.bytes.size(); i += 2) {
    std::uint16_t h = 0;
    std::memcpy(&h, a.bytes.data() + i, 2);
    const int e = (h >> 10) & 0x1f;
    const int m = h & 0x3ff;
    out.push_back(e == 0 ? std::ldexp(static_cast<float>(m), -24)
                         : std::ldexp(1.0f + static_cast<float>(m) / 1024.0f, e - 15));
  }
  return out;
}

inline std::vector<double> doubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

struct AiModelFixture : ::testing::Test {
  TempFolder folder{"ai_masks"};
  EnvGuard modelDir{"VELTO_MODEL_DIR", (folder.path() / "models").c_str()};
  EnvGuard only{"VELTO_MODEL_DIR_ONLY", "1"};
  EnvGuard cacheDir{"VELTO_MODEL_CACHE_DIR", (folder.path() / "cache").c_str()};
  // The family models keep their compilations in the user's cache folder:
  // one of the test's own, so that no compilation left by another run (whose
  // package path may have been the same) counts as prepared already.
  EnvGuard userCache{"XDG_CACHE_HOME", (folder.path() / "user-cache").c_str()};
  std::shared_ptr<FakeModelBackend> fake = std::make_shared<FakeModelBackend>(folder.path());
  ScopedModelBackend scoped{fake};
  NodeTestEnv env;

  void SetUp() override {
    ASSERT_TRUE(nodes::registerBuiltinNodes(env.nodes, env.builtin));
    vision::modelAvailabilityGeneration.store(0);
  }
  void TearDown() override { vision::modelAvailabilityGeneration.store(0); }

  std::string packagePath(const char* name) const { return (folder.path() / "models" / name).string(); }

  // Installs a package folder; the package's fake model answers as programmed.
  std::shared_ptr<FakeModel> install(const char* name) {
    const std::filesystem::path package = folder.path() / "models" / name;
    std::filesystem::create_directories(package);
    std::ofstream(package / "Manifest.json") << "{}";
    return fake->model(package.string());
  }

  // A one-image model whose one output "out" is an array of `shape`.
  std::shared_ptr<FakeModel> arrayModel(const char* name, std::vector<std::int64_t> shape,
                                        const std::vector<double>& values) {
    std::shared_ptr<FakeModel> model = install(name);
    model->modelDescription.inputs = {feature("image", platform::FeatureKind::Image, 16, 16)};
    model->modelDescription.outputs = {feature("out", platform::FeatureKind::MultiArray)};
    const platform::FeatureValue out = arrayValue(makeArray(platform::ElementType::Float32, std::move(shape), values));
    model->onPredict = [out](const platform::NamedFeatures&) { return answerWith({{"out", out}}); };
    return model;
  }
  // The same answering the plane `values` of w × h.
  std::shared_ptr<FakeModel> planeModel(const char* name, int w, int h, const std::vector<float>& values) {
    return arrayModel(name, {1, h, w}, doubles(values));
  }

  core::Value image(int width, int height, int channels = 3) {
    static std::atomic<int> serial{0};
    const float tag = static_cast<float>(++serial) * 1e-4f;
    return imageValue(env, makeImage(env.pool, width, height, channels, [tag](int x, int y, int c) {
                        return tag + 0.002f * static_cast<float>((x + 2 * y + 5 * c) % 200);
                      }));
  }

  // The three SAM packages: an encoder of a 64 × 48 image, a prompt encoder
  // answering one sparse token per point, and a decoder answering `masks`
  // (variants × h × w logits) with `scores`. Returns the prompt encoder.
  std::shared_ptr<FakeModel> installSam(const platform::MultiArray& masks, const platform::MultiArray& scores) {
    std::shared_ptr<FakeModel> encoder = install(kSamEncoder);
    std::shared_ptr<FakeModel> prompt = install(kSamPrompt);
    std::shared_ptr<FakeModel> decoder = install(kSamDecoder);
    using platform::ElementType;
    using platform::FeatureKind;
    encoder->modelDescription.inputs = {feature("image", FeatureKind::Image, 64, 48)};
    encoder->onPredict = [](const platform::NamedFeatures&) {
      return answerWith({{"image_embedding", arrayValue(makeArray(ElementType::Float32, {1, 2, 2}, {1, 2, 3, 4}))},
                         {"feats_s0", arrayValue(makeArray(ElementType::Float16, {1, 1, 1, 1}, {0x3c00}))},
                         {"feats_s1", arrayValue(makeArray(ElementType::Float16, {1, 1, 1, 1}, {0x3c00}))}});
    };
    prompt->modelDescription.inputs = {feature("points", FeatureKind::MultiArray),
                                       feature("labels", FeatureKind::MultiArray)};
    prompt->onPredict = [](const platform::NamedFeatures& inputs) {
      const std::int64_t n = inputs.at(0).second.array.shape.at(1);
      return answerWith({{"sparse_embeddings", arrayValue(makeArray(ElementType::Float16, {1, n, 1},
                                                                    std::vector<double>(static_cast<std::size_t>(n), 0)))},
                         {"dense_embeddings", arrayValue(makeArray(ElementType::Float16, {1}, {0}))}});
    };
    decoder->modelDescription.inputs = {feature("sparse_embedding", FeatureKind::MultiArray),
                                        feature("dense_embedding", FeatureKind::MultiArray)};
    decoder->onPredict = [masks, scores](const platform::NamedFeatures&) {
      return answerWith({{"low_res_masks", arrayValue(masks)}, {"scores", arrayValue(scores)}});
    };
    return prompt;
  }
};

}  // namespace velto::testing
