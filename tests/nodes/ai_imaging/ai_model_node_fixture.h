#pragma once

// What the tests of the AI imaging nodes share: every built-in node type
// registered, a fake model backend with packages installed into a private
// model folder (nothing else is searched), images made from a formula, and
// evaluations of a kept node instance.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/registration_lists.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"
#include "models/model_lookup.h"
#include "vision/model_cache.h"

namespace velto::testing {

using NodeParams = std::vector<std::pair<std::string, runtime::ParamValue>>;

struct AiModelNodeFixture : ::testing::Test {
  TempFolder folder{"ai_imaging_nodes"};
  EnvGuard modelDir{"VELTO_MODEL_DIR", (folder.path() / "models").c_str()};
  EnvGuard only{"VELTO_MODEL_DIR_ONLY", "1"};
  EnvGuard cacheDir{"VELTO_MODEL_CACHE_DIR", (folder.path() / "cache").c_str()};
  EnvGuard cacheHome{"XDG_CACHE_HOME", (folder.path() / "xdg").c_str()};
  std::shared_ptr<FakeModelBackend> fake = std::make_shared<FakeModelBackend>(folder.path());
  ScopedModelBackend scoped{fake};
  NodeTestEnv env;

  void SetUp() override {
    ASSERT_TRUE(nodes::registerBuiltinNodes(env.nodes, env.builtin));
    vision::modelAvailabilityGeneration.store(0);
  }
  void TearDown() override { vision::modelAvailabilityGeneration.store(0); }

  std::string packagePath(const std::string& name) const { return (folder.path() / "models" / name).string(); }

  // Installs a package folder under `name`; its fake model answers as the test programs it.
  std::shared_ptr<FakeModel> install(const std::string& name) {
    const std::filesystem::path package = packagePath(name);
    std::filesystem::create_directories(package);
    std::ofstream(package / "Manifest.json") << "{}";
    return fake->model(package.string());
  }

  core::Value image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return imageValue(env, makeImage(env.pool, width, height, channels, sample));
  }
  core::Value uniform(int width, int height, std::vector<float> colour) {
    return image(width, height, static_cast<int>(colour.size()),
                 [colour](int, int, int c) { return colour[static_cast<std::size_t>(c)]; });
  }

  // A node of `typeId` and a context for it, to evaluate the same instance more than once.
  struct Instance {
    std::unique_ptr<runtime::INode> node;
    std::unique_ptr<TestEvalContext> ctx;
    void run(const NodeParams& params = {}) {
      for (const auto& [key, value] : params) ctx->setParam(key, value);
      ctx->run(*node);
    }
  };
  // One evaluation of a kept node with `input` on port 0 at a chosen
  // resolution, so once-per-node state can be watched.
  std::unique_ptr<TestEvalContext> evaluate(runtime::INode& node, core::Value input, const NodeParams& params = {},
                                            std::uint32_t fullResolution = 1, float scale = 1.0f) {
    auto ctx = std::make_unique<TestEvalContext>(env, node.descriptor());
    ctx->setInput(0, std::move(input));
    for (const auto& [key, value] : params) ctx->setParam(key, value);
    ctx->fullResolutionFlag = fullResolution;
    ctx->scale = scale;
    ctx->run(node);
    return ctx;
  }
  Instance instance(const char* typeId, std::vector<core::Value> inputs) {
    Instance i{env.createNode(typeId), nullptr};
    i.ctx = std::make_unique<TestEvalContext>(env, i.node->descriptor());
    for (std::size_t k = 0; k < inputs.size(); ++k) i.ctx->setInput(static_cast<int>(k), std::move(inputs[k]));
    return i;
  }
};

// The image an evaluation put on output `index`, or null.
inline const core::ImageBuffer* outputImage(const TestEvalContext& ctx, int index = 0) {
  return valueImage(ctx.outputs.at(static_cast<std::size_t>(index)));
}

// Whether output `index` holds the very payload of `input` (no pixel copied).
inline bool passesThrough(const TestEvalContext& ctx, const core::Value& input, int index = 0) {
  const core::ImageBuffer* in = valueImage(input);
  return in != nullptr && outputImage(ctx, index) == in;
}

}  // namespace velto::testing
