#include "nodes/api/api_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph.h"
#include "nodes/api/api_store.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/api/api_test_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using velto::models::test::scriptedAnswers;
using velto::models::test::TestHttpServer;
using velto::models::test::TestRequest;
using velto::models::test::TestResponse;
using velto::testing::ApiTestScope;
using velto::testing::MessageLocaleGuard;
using velto::testing::NodeTestEnv;
using velto::testing::TestEvalContext;

TestResponse answer(int status, std::string body = {}) {
  TestResponse r;
  r.status = status;
  r.reason = "X";
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

class ApiNodeTest : public ::testing::Test {
 protected:
  ApiNodeTest() {
    registerApiNode(env.nodes, env.builtin);
    id = velto::testing::addNode(graph, "velto.io.api");
    node = env.createNode("velto.io.api");
  }

  // One evaluation of `node` with the graph's parameters and these changes.
  std::unique_ptr<TestEvalContext> evaluate(std::vector<std::pair<std::string, runtime::ParamValue>> const& params = {},
                                            std::string const& prompt = "cat", float scale = 1.0f,
                                            std::atomic<bool>* cancelFrom = nullptr) {
    for (auto const& [key, value] : params) {
      EXPECT_TRUE(graph.setParam(id, key, value, nullptr)) << key;
    }
    auto ctx = std::make_unique<TestEvalContext>(env, graph, id);
    if (!ctx->inputs.empty()) ctx->setInput(0, core::makeValue(env.builtin.text, prompt));
    ctx->scale = scale;
    std::thread canceller;
    if (cancelFrom != nullptr) {
      canceller = std::thread([&ctx, cancelFrom] {
        while (!cancelFrom->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ctx->cancelled = true;
      });
    }
    ctx->run(*node);
    if (canceller.joinable()) canceller.join();
    return ctx;
  }
  static std::string text(TestEvalContext const& ctx, std::size_t index) {
    auto const* t = ctx.outputs.at(index).getIf<std::string>();
    return t ? *t : std::string("<none>");
  }
  static bool ok(TestEvalContext const& ctx) {
    auto const* b = ctx.outputs.at(0).getIf<bool>();
    return b != nullptr && *b;
  }

  MessageLocaleGuard english{core::MessageLocale::English};
  ApiTestScope scope;
  NodeTestEnv env;
  engine::Graph graph{env.nodes, env.types};
  std::uint64_t id = 0;
  std::unique_ptr<runtime::INode> node;
};

TEST_F(ApiNodeTest, Declaration) {
  TestEvalContext ctx(env, graph, id);
  ASSERT_EQ(ctx.descriptor.inputs.size(), 1u);
  EXPECT_EQ(ctx.descriptor.inputs[0], (runtime::PortSpec{"prompt", env.builtin.text.id, true}));
  std::vector<std::string> outputs;
  for (auto const& port : ctx.descriptor.outputs) outputs.push_back(port.name);
  EXPECT_EQ(outputs, (std::vector<std::string>{"ok", "error", "response", "body"}));
  EXPECT_EQ(node->cacheSalt(), 0xC2B2AE3D27D4EB50ull);
  runtime::NodeDescriptor const& d = node->descriptor();
  EXPECT_EQ(d.flags, 32u);
  EXPECT_EQ(d.params.size(), 23u);
  EXPECT_FALSE(registerApiNode(env.nodes, env.builtin));
  EXPECT_EQ(std::get<std::string>(*graph.param(id, "url")), "http://127.0.0.1:8000/run");
  EXPECT_EQ(std::get<std::string>(*graph.param(id, "body")).size(), 26u);
  EXPECT_EQ(std::get<long long>(*graph.param(id, "method")), 1);
  std::string list;
  for (int i = 0; i < 17; ++i) list += (i ? "; p" : "p") + std::to_string(i) + ":text";
  for (std::string const& refused : {list, std::string("c:color"), std::string("k:curve")}) {
    EXPECT_FALSE(graph.setParam(id, "inputs", refused, nullptr)) << refused;
  }
  int conditioned = 0;
  for (auto const& p : d.params) conditioned += p.auxTextA == "mode" ? 1 : 0;
  EXPECT_EQ(conditioned, 6);
}

TEST_F(ApiNodeTest, NotRunAndRefusedHosts) {
  auto ctx = evaluate();
  EXPECT_FALSE(ok(*ctx));
  EXPECT_EQ(text(*ctx, 1), "Not run yet");
  EXPECT_EQ(ctx->warnings, (std::vector<std::string>{"Not run yet: “Run” calls the service"}));

  // The default policy refuses every host, the loopback one included.
  nodes::detail::setApiNetworkPolicy({});
  ctx = evaluate({{"run", 1LL}});
  EXPECT_EQ(text(*ctx, 1), "Network access to “127.0.0.1” is not allowed.");
  scope.apply();
  ctx = evaluate({{"run", 2LL}, {"url", std::string("file:///etc/{{prompt}}")}});
  EXPECT_EQ(text(*ctx, 1), "Not a valid http or https address: file:///etc/{{prompt}}");
  // A refused run is not retried by the next evaluation.
  TestHttpServer server(scriptedAnswers({answer(200, "{}")}));
  ctx = evaluate({{"url", server.url("/run")}});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(text(*ctx, 1), "Not run yet");
}

TEST_F(ApiNodeTest, RunCallsOnceThenReusesTheStoredAnswer) {
  TestHttpServer server(scriptedAnswers({answer(200, R"({"body":"first"})"), answer(200, R"({"body":"second"})")}));
  evaluate({{"url", server.url("/run")}, {"outputs", std::string("body:text; answer:text")}});
  EXPECT_TRUE(server.requests().empty());
  std::uint64_t const salt = node->cacheSalt();
  auto ctx = evaluate({{"run", 1LL}});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "{\n  \"prompt\": \"cat\"\n}");
  EXPECT_TRUE(ok(*ctx)) << text(*ctx, 1);
  EXPECT_EQ(text(*ctx, 3), R"({"body":"first"})");
  EXPECT_NE(node->cacheSalt(), salt);
  EXPECT_EQ(ctx->warnings, (std::vector<std::string>{"Field not in the response: answer"}));

  ctx = evaluate();
  ctx = evaluate({{"run", 2LL}});
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(text(*ctx, 3), R"({"body":"first"})");
  ctx = evaluate({{"run", 0LL}});
  EXPECT_EQ(server.requests().size(), 1u);

  ctx = evaluate({{"alwaysNew", true}, {"run", 3LL}});
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(text(*ctx, 3), R"({"body":"second"})");

  // A new instance (a patch loaded again) shows the stored answer without a
  // call, whatever its run value.
  node = env.createNode("velto.io.api");
  ctx = evaluate({{"alwaysNew", false}, {"run", 5LL}});
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(ok(*ctx));
  EXPECT_EQ(text(*ctx, 3), R"({"body":"first"})");
  EXPECT_TRUE(ctx->warnings.size() == 1u);  // the missing "answer" field only
}

TEST_F(ApiNodeTest, OutdatedAnswers) {
  TestHttpServer server(scriptedAnswers({answer(200, R"({"n":1})")}));
  graph.setParam(id, "inputs", std::string("prompt:text; picture:image"), nullptr);
  graph.setParam(id, "url", server.url("/run"), nullptr);
  graph.setParam(id, "body", std::string(R"({"prompt": {{prompt}}, "image": "{{picture}}"})"), nullptr);
  auto withImage = [&](float value, std::string const& prompt, long long run, float scale = 1.0f) {
    graph.setParam(id, "run", run, nullptr);
    auto ctx = std::make_unique<TestEvalContext>(env, graph, id);
    ctx->setInput(0, core::makeValue(env.builtin.text, prompt));
    ctx->setInput(1, velto::testing::imageValue(env, velto::testing::makeImage(env.pool, 3, 2, 3, [value](int, int, int) {
                                                  return value;
                                                })));
    ctx->scale = scale;
    ctx->run(*node);
    return ctx;
  };
  withImage(0.1f, "cat", 0);
  auto ctx = withImage(0.1f, "cat", 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(ctx->warnings.empty());
  std::string const outdated = "Result is outdated: the inputs changed since the last run";
  // Other pixels: found through the configuration's link, outdated at the
  // answer's scale, not in a preview at another one.
  ctx = withImage(0.7f, "cat", 1);
  EXPECT_EQ(ctx->warnings, std::vector<std::string>{outdated});
  ctx = withImage(0.7f, "cat", 1, 0.5f);
  EXPECT_TRUE(ctx->warnings.empty());
  // Another text: no link; the answer held is shown as outdated.
  ctx = withImage(0.1f, "dog", 1);
  EXPECT_EQ(ctx->warnings, std::vector<std::string>{outdated});
  EXPECT_TRUE(ok(*ctx));
  EXPECT_EQ(server.requests().size(), 1u);

  // The preview guard holds a run with an image input back and keeps it pending.
  scope.policy.fullResolutionOnly = true;
  scope.apply();
  ctx = withImage(0.1f, "dog", 2, 0.5f);
  EXPECT_EQ(ctx->warnings.front(), "Runs at full resolution …");
  EXPECT_EQ(server.requests().size(), 1u);
  ctx = withImage(0.1f, "dog", 2, 1.0f);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ApiNodeTest, PendingApprovalAndCancelKeepTheRunPending) {
  TestResponse slow = answer(200, R"({"ok":1})");
  slow.delayMs = 400;
  TestHttpServer server(scriptedAnswers({slow, answer(200, R"({"ok":2})")}));
  graph.setParam(id, "url", server.url("/run"), nullptr);
  evaluate();
  HostApproval decision = HostApproval::pending;
  scope.policy.approvedHosts.clear();
  scope.policy.approvalCallback = [&decision](HostApprovalRequest const&) { return decision; };
  scope.apply();
  auto ctx = evaluate({{"run", 1LL}});
  EXPECT_TRUE(ctx->errorSet);
  EXPECT_EQ(ctx->error, "Waiting for approval for “127.0.0.1”");
  EXPECT_TRUE(server.requests().empty());

  decision = HostApproval::approved;
  std::atomic<bool> cancelNow{false};
  std::thread trigger([&cancelNow] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelNow = true;
  });
  auto const start = std::chrono::steady_clock::now();
  ctx = evaluate({}, "cat", 1.0f, &cancelNow);
  trigger.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(ctx->written[0]);
  EXPECT_FALSE(ctx->errorSet);

  // The run is still pending: the next evaluation calls.
  ctx = evaluate();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(ok(*ctx)) << text(*ctx, 1);
  EXPECT_EQ(text(*ctx, 3), R"({"ok":2})");
}

TEST_F(ApiNodeTest, CredentialFromTheSecretProviderOnly) {
  TestHttpServer server(scriptedAnswers({answer(200, R"({"r":1})")}));
  graph.setParam(id, "url", server.url("/run"), nullptr);
  graph.setParam(id, "headers", std::string("Authorization: Bearer {{key}}"), nullptr);
  graph.setParam(id, "credential", std::string("service-key"), nullptr);
  evaluate();
  velto::testing::EnvGuard variable("service-key", "from-environment");
  auto ctx = evaluate({{"run", 1LL}});
  EXPECT_EQ(text(*ctx, 1), "No key in the keychain under “service-key”. Choose “Enter Key …” in the Inspector.");
  EXPECT_TRUE(server.requests().empty());

  std::string secret = "s3cr3t";
  scope.policy.secretProvider = [&secret](std::string const& name) -> std::optional<std::string> {
    return name == "service-key" ? std::optional<std::string>(secret) : std::nullopt;
  };
  scope.apply();
  ctx = evaluate({{"run", 2LL}});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer s3cr3t");
  // The stored answer's key does not depend on the secret, and the secret
  // is in no stored file.
  secret = "other";
  node = env.createNode("velto.io.api");
  ctx = evaluate({{"run", 3LL}});
  EXPECT_TRUE(ok(*ctx));
  EXPECT_EQ(server.requests().size(), 1u);
  for (auto const& entry : std::filesystem::directory_iterator(scope.store())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("s3cr3t"), std::string::npos) << entry.path();
  }
}

TEST_F(ApiNodeTest, DamagedStoreAndAutoRun) {
  TestHttpServer server(scriptedAnswers({answer(200, R"({"r":1})"), answer(200, R"({"r":2})")}));
  graph.setParam(id, "url", server.url("/run"), nullptr);
  evaluate();
  evaluate({{"run", 1LL}});
  ASSERT_EQ(server.requests().size(), 1u);
  // Every description damaged: treated as nothing stored, no throw; a new
  // run calls and stores again.
  for (auto const& entry : std::filesystem::directory_iterator(scope.store())) {
    std::string const name = entry.path().filename().string();
    if (name.size() == 37 && name.substr(32) == ".json") std::ofstream(entry.path()) << R"({"contentType":5})";
    if (name.rfind("L-", 0) == 0) std::ofstream(entry.path()) << R"({"content":"../../x"})";
  }
  node = env.createNode("velto.io.api");
  auto ctx = evaluate();
  EXPECT_EQ(text(*ctx, 1), "Not run yet");
  ctx = evaluate({{"run", 2LL}});
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(ok(*ctx));

  // Automatic runs call while nothing is linked for the configuration.
  scope.policy.autoRun = true;
  scope.apply();
  node = env.createNode("velto.io.api");
  ctx = evaluate({}, "new prompt");
  EXPECT_EQ(server.requests().size(), 3u);
  ctx = evaluate({}, "new prompt");
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace velto::nodes::detail
