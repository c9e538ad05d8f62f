#pragma once

// What the tests of the AI imaging nodes share: every built-in node type
// registered, a fake model backend with packages installed into a private
// model folder (nothing else is searched), and images made from a formula.

#include <gtest/gtest.h>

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

  // Installs a package folder under `name`; its fake model answers as the test programs it.
  std::shared_ptr<FakeModel> install(const std::string& name) {
    const std::filesystem::path package = folder.path() / "models" / name;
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
  Instance instance(const char* typeId, std::vector<core::Value> inputs) {
    Instance i{env.createNode(typeId), nullptr};
    i.ctx = std::make_unique<TestEvalContext>(env, i.node->descriptor());
    for (std::size_t k = 0; k < inputs.size(); ++k) i.ctx->setInput(static_cast<int>(k), std::move(inputs[k]));
    return i;
  }
};

}  // namespace velto::testing
