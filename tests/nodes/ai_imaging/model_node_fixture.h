#pragma once

// What the tests of the AI imaging nodes share: a fake model backend with
// packages installed into a model folder of the test's own (nothing else is
// searched), the node types registered, and one evaluation of a kept node
// instance at a chosen resolution, so once-per-node state can be watched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"
#include "runtime/node_register_functions.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"
#include "models/model_lookup.h"
#include "vision/model_cache.h"

namespace velto::testing {

using NodeParams = std::vector<std::pair<std::string, runtime::ParamValue>>;

struct ModelNodeFixture : ::testing::Test {
  TempFolder folder{"ai_imaging_nodes"};
  EnvGuard modelDir{"VELTO_MODEL_DIR", (folder.path() / "models").c_str()};
  EnvGuard only{"VELTO_MODEL_DIR_ONLY", "1"};
  EnvGuard cacheDir{"VELTO_MODEL_CACHE_DIR", (folder.path() / "cache").c_str()};
  EnvGuard xdgCache{"XDG_CACHE_HOME", (folder.path() / "xdg").c_str()};
  std::shared_ptr<FakeModelBackend> fake = std::make_shared<FakeModelBackend>(folder.path());
  ScopedModelBackend scoped{fake};
  NodeTestEnv env;

  void SetUp() override {
    ASSERT_TRUE(nodes::detail::registerUpscaleNode(env.nodes, env.builtin));
    ASSERT_TRUE(nodes::detail::registerRestoreNode(env.nodes, env.builtin));
    ASSERT_TRUE(nodes::detail::registerAiColorizeNode(env.nodes, env.builtin));
    vision::modelAvailabilityGeneration.store(0);
  }
  void TearDown() override { vision::modelAvailabilityGeneration.store(0); }

  std::string packagePath(const std::string& name) const { return (folder.path() / "models" / name).string(); }

  // Installs a package folder; its fake model answers as the test programs it.
  std::shared_ptr<FakeModel> install(const std::string& name) {
    const std::filesystem::path package = packagePath(name);
    std::filesystem::create_directories(package);
    std::ofstream(package / "Manifest.json") << "{}";
    return fake->model(package.string());
  }

  // One evaluation of `node` with `input` on port 0.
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
