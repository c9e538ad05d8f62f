#include "engine/patch_loader.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/patch_subpatch.h"
#include "runtime/registration_lists.h"
#include "tests/robustness/mutation.h"
#include "tests/robustness/sample_documents.h"
#include "tests/support/map_sub_patch_resolver.h"
#include "tests/support/node_test_support.h"

namespace velto::engine {
namespace {

using velto::testing::HangGuard;
using velto::testing::MutationRandom;
using velto::testing::mutateJsonDocument;
using velto::testing::mutateText;
using velto::testing::truncations;
using MapResolver = velto::testing::MapSubPatchResolver;

// The sample patch with the test's port-list stub, which the fixture registers.
std::string parentPatch() { return velto::testing::sampleParentPatch(true); }
std::string childPatch() { return velto::testing::sampleChildPatch(); }

class PatchLoaderRobustness : public ::testing::Test {
 protected:
  PatchLoaderRobustness() {
    nodes::registerBuiltinNodes(env.nodes, env.builtin);
    nodes::registerIoNodes(env.nodes, env.builtin);
    runtime::NodeDescriptor ports;
    ports.typeId = "velto.test.ports";
    ports.version = {1, 0, 0};
    ports.params = {{.key = "inputs", .kind = runtime::ParamKind::String, .defaultValue = std::string()},
                    {.key = "outputs", .kind = runtime::ParamKind::String, .defaultValue = std::string("o:image")},
                    {.key = "curve", .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve()}};
    ports.portLists = {{.paramKey = "inputs", .isInput = true, .minCount = 0, .maxCount = 8, .optional = true},
                       {.paramKey = "outputs", .isInput = false, .minCount = 1, .maxCount = 4}};
    velto::testing::registerStubNode(env.nodes, ports);
  }

  // A result or an error, and nothing in between.
  void loadChecked(const std::string& text, const MapResolver& resolver) {
    PatchLoadOptions options;
    options.resolver = &resolver;
    const ParsedPatch parsed = parsePatch(text, env.nodes, env.types, options);
    if (parsed.ok) {
      ASSERT_NE(parsed.graph, nullptr);
      EXPECT_TRUE(parsed.error.empty()) << parsed.error;
    } else {
      ASSERT_EQ(parsed.graph, nullptr);
      ASSERT_FALSE(parsed.error.empty());
    }
  }

  velto::testing::NodeTestEnv env;
};

TEST_F(PatchLoaderRobustness, TheSeedLoads) {
  MapResolver resolver;
  resolver.files = {{"child.velto", childPatch()}, {"self.velto", parentPatch()}};
  PatchLoadOptions options;
  options.resolver = &resolver;
  const ParsedPatch parsed = parsePatch(parentPatch(), env.nodes, env.types, options);
  // The self-reference ends in the nested load instead of going on for ever.
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.nodeIdMap.size(), 10u);
}

TEST_F(PatchLoaderRobustness, TruncatedPatchesFailCleanly) {
  const std::string seed = parentPatch();
  MapResolver resolver;
  resolver.files = {{"child.velto", childPatch()}};
  HangGuard guard("parsePatch");
  for (const std::string& cut : truncations(seed, 128, 11)) {
    resolver.files["self.velto"] = cut;
    guard.run(cut, [&] { loadChecked(cut, resolver); });
    if (HasFatalFailure()) return;
  }
}

TEST_F(PatchLoaderRobustness, MutatedPatchesLoadOrFail) {
  const std::string seed = parentPatch();
  const std::string child = childPatch();
  MutationRandom random(0x7e17015eedULL);
  HangGuard guard("parsePatch");
  for (int round = 0; round < 1600; ++round) {
    SCOPED_TRACE(round);
    MapResolver resolver;
    // Half the rounds break the syntax, half keep it and change the document.
    const std::string text = round % 2 == 0 ? mutateText(seed, random) : mutateJsonDocument(seed, random);
    // Now and then the referenced sub-patch is the broken one.
    resolver.files["child.velto"] = random.oneIn(4) ? mutateJsonDocument(child, random) : child;
    resolver.files["self.velto"] = random.oneIn(2) ? text : seed;
    guard.run(text, [&] { loadChecked(text, resolver); });
    if (HasFatalFailure()) return;
  }
}

TEST_F(PatchLoaderRobustness, DeepNestingAndHugeNumbersFailCleanly) {
  MapResolver resolver;
  const std::vector<std::string> texts = {
      std::string(100000, '['),
      std::string(100000, '[') + std::string(100000, ']'),
      "{\"format\":\"velto-patch\",\"formatVersion\":1,\"dependencies\":[],\"editor\":" + std::string(5000, '[') +
          std::string(5000, ']') + ",\"graph\":{\"nodes\":[],\"connections\":[]}}",
      "{\"format\":\"velto-patch\",\"formatVersion\":1e999}",
      "{\"format\":\"velto-patch\",\"formatVersion\":-9223372036854775808,\"dependencies\":[],"
      "\"graph\":{\"nodes\":[{\"id\":18446744073709551615,\"type\":\"velto.gen.solid\",\"params\":{\"width\":"
      "{\"t\":\"int\",\"v\":-9223372036854775808},\"color\":{\"t\":\"color\",\"v\":[1e308,-1e308,1e-320,0]}}}],"
      "\"connections\":[{\"src\":[18446744073709551615,4294967295],\"dst\":[18446744073709551615,-1]}]}}",
      std::string("{\"format\":\"velto-patch\"\0}", 26),
      "",
  };
  HangGuard guard("parsePatch");
  for (const std::string& text : texts) guard.run(text, [&] { loadChecked(text, resolver); });
}

}  // namespace
}  // namespace velto::engine
