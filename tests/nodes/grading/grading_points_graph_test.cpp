// The grading point nodes in one patch document run by the evaluator on
// several workers: every output equals, to the bit, what the node gives when
// evaluated alone with the parameters the patch set.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/patch_loader.h"
#include "runtime/registration_lists.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/node_test_support.h"
#include "tests/support/reference_values.h"

namespace velto::nodes::detail {
namespace {

// Runs a set of configured nodes through the engine and again one by one, then compares the
// results. document() turns kProbes into patch JSON in which one source feeds every probe, and the
// test parses it and has the evaluator produce all probes at once from a supplied image. Each node
// is then evaluated directly on that image with the settings from the parsed graph, and the output
// hashes must agree. The position in kProbes links a probe, its document id and its target.
struct Probe {
  std::string typeId;
  std::string version;
  // The members of the params object without the outer braces, which document() adds.
  std::string params;  // patch JSON
};

// Every entry needs settings that change the image, since the test rejects an output that is the
// input itself. The versions go into the patch's dependency list.
const std::vector<Probe> kProbes = {
    {"velto.adjust.colorwheels", "0.1.2",
     R"("liftColor":{"t":"color","v":[0.1,0,-0.05,1]},"gammaMaster":{"t":"float","v":0.2})"},
    {"velto.adjust.logwheels", "0.1.1",
     R"("highlightColor":{"t":"color","v":[0,0,0.2,1]},"lowRange":{"t":"float","v":0.25})"},
    {"velto.adjust.sigmoidcontrast", "0.1.0", R"("pivot":{"t":"float","v":40},"contrastHigh":{"t":"float","v":1.7})"},
    {"velto.color.gamutcompress", "0.1.0", R"("threshold":{"t":"float","v":0.4})"},
    {"velto.color.cst", "0.2.0", R"("preset":{"t":"int","v":5})"},
    {"velto.color.cst", "0.2.0",
     R"("inputGamma":{"t":"int","v":0},"outputSpace":{"t":"int","v":4},"outputGamma":{"t":"int","v":7})"},
    {"velto.color.acesoutput", "0.1.0", R"("display":{"t":"int","v":1},"encoding":{"t":"int","v":1})"},
    {"velto.color.tetrawarp", "0.1.0", R"("greenHue":{"t":"float","v":-25},"mode":{"t":"int","v":1})"},
    {"velto.filter.skintone", "0.1.0", R"("alignment":{"t":"float","v":0.6})"},
};

// Must match the id 1 written out in document(), both for the source node and in the connections.
constexpr std::uint64_t kSource = 1;

std::string document() {
  std::string deps = R"({"typeId":"velto.gen.solid","version":"0.2.0"})";
  std::string nodes = R"({"id":1,"type":"velto.gen.solid"})";
  std::string connections;
  for (std::size_t i = 0; i < kProbes.size(); ++i) {
    // Ids run from 10 to 18 for the nine probes and so stay clear of the source's 1. The test
    // rebuilds them as 10 + i.
    const std::string id = std::to_string(10 + i);
    deps += R"(,{"typeId":")" + kProbes[i].typeId + R"(","version":")" + kProbes[i].version + R"("})";
    nodes += R"(,{"id":)" + id + R"(,"type":")" + kProbes[i].typeId + R"(","params":{)" + kProbes[i].params + "}}";
    // The other two lists already hold the source's entry, so their additions start with a comma;
    // this one starts empty, so its first entry must not.
    connections += std::string(i ? "," : "") + R"({"src":[1,0],"dst":[)" + id + ",0]}";
  }
  return R"({"format":"velto-patch","formatVersion":1,"dependencies":[)" + deps + R"(],"graph":{"nodes":[)" + nodes +
         R"(],"connections":[)" + connections + "]}}";
}

TEST(GradingPointsGraph, PatchResultsEqualTheNodesAlone) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  const engine::ParsedPatch patch = engine::parsePatch(document(), env.nodes, env.types, {});
  ASSERT_TRUE(patch.ok) << patch.error;
  const core::Value image = testing::imageValue(
      env, testing::makeImage(env.pool, 300, 260, 4,
                              [](int x, int y, int c) { return -0.1f + 1.4f * testing::hashedUnit(x, y, c, 9); }));

  testing::EngineTestRunner runner(env, 4);
  std::vector<std::uint64_t> targets;
  // Translates document ids into graph ids; at() throws if the parser left one out.
  for (std::size_t i = 0; i < kProbes.size(); ++i) targets.push_back(patch.nodeIdMap.at(10 + i));
  // The last argument supplies the image as the source node's value, so the probes see it and not
  // a solid colour.
  const engine::EvalResult result = runner.evaluate(*patch.graph, targets, {{patch.nodeIdMap.at(kSource), image}});
  ASSERT_EQ(result.status, 0u) << result.message;

  for (std::size_t i = 0; i < kProbes.size(); ++i) {
    SCOPED_TRACE(kProbes[i].typeId + " " + kProbes[i].params);
    const auto found = result.outputs.find(targets[i]);
    ASSERT_NE(found, result.outputs.end());
    auto node = env.createNode(kProbes[i].typeId);
    // Reads the parameters from the same parsed graph, so a difference can only come from how the
    // node was run.
    testing::TestEvalContext alone(env, *patch.graph, targets[i]);
    alone.setInput(0, image);
    alone.run(*node);
    ASSERT_FALSE(alone.errorSet) << alone.error;
    ASSERT_EQ(found->second.size(), alone.outputs.size());
    for (std::size_t o = 0; o < alone.outputs.size(); ++o) {
      ASSERT_NE(testing::valueImage(found->second[o]), nullptr) << "output " << o;
      // Without this, a node that merely handed on its input would agree in both runs and prove
      // nothing.
      EXPECT_NE(found->second[o].holder, image.holder) << "output " << o;
      EXPECT_EQ(found->second[o].hash(), alone.outputs[o].hash()) << "output " << o;
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail
