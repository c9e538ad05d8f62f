// Mutated "ui" blocks and parameter values through the C API's panel and
// parameter functions: every call answers or fails cleanly, nothing throws.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/patch.h"
#include "capi/velto.h"
#include "tests/robustness/mutation.h"

namespace velto::capi {
namespace {

using velto::testing::HangGuard;
using velto::testing::MutationRandom;
using velto::testing::mutateJsonDocument;
using velto::testing::mutateText;

struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

// A patch of nodes with float, int, enum, bool, colour (linear and sRGB),
// curve and port-list parameters and a panel using every element kind.
std::string seedPatch() {
  return R"({"format":"velto-patch","formatVersion":1,"dependencies":[],
    "ui":{"version":3,"minWidth":300,"style":{"template":"photoshop","fontSize":12},
      "elements":[{"id":1,"type":"tabs","activeTab":1},{"id":2,"type":"tab","parent":1,"title":"A"},
        {"id":3,"type":"control","parent":2,"nodeId":"1","param":"inBlack","label":"Schwarz"},
        {"id":4,"type":"control","parent":2,"nodeId":"3","param":"x","widget":"xypad"},
        {"id":5,"type":"control","nodeId":"2","param":"value"},
        {"id":6,"type":"control","nodeId":"4","param":"color"},
        {"id":7,"type":"control","nodeId":"6","param":"inputs"},
        {"id":8,"type":"control","nodeId":"7","param":"q1Min"},
        {"id":9,"type":"button","action":"reset","icon":"reset","style":{"borderWidth":2,"x":[1]}},
        {"id":10,"type":"image","asset":"logo"},{"id":11,"type":"future","parent":2}],
      "assets":{"logo":{"mime":"image/png","data":"iVBORw0KGgo="}},
      "stylePresets":[{"name":"s","style":{"fillColor":"#222"}}],
      "presets":[{"id":"p","values":[{"nodeId":"4","param":"color","value":[0.5,0.5,0.5,1]},
        {"nodeId":4,"param":"color","value":{"r":0.2,"g":0.3,"b":0.4}}]}],
      "controls":[{"nodeId":"1","param":"inBlack","group":"G"},{"nodeId":"3","param":"y"}]},
    "graph":{"nodes":[{"id":1,"type":"velto.filter.levels"},
      {"id":2,"type":"velto.control.knob","params":{"min":{"t":"float","v":5},"max":{"t":"float","v":0}}},
      {"id":3,"type":"velto.control.xypad"},{"id":4,"type":"velto.value.color"},
      {"id":5,"type":"velto.gen.random"},{"id":6,"type":"velto.text.template"},
      {"id":7,"type":"velto.filter.maskbuilder"},{"id":8,"type":"velto.color.slgrid"}],
      "connections":[]}})";
}

// Value texts that reach every conversion path, mutated in turn.
std::vector<std::string> const& seedValues() {
  static std::vector<std::string> const values = {
      "0.5", "-2.5", "1e300", "true", R"("a:text; b:scalar")", "[0.5,0.5,0.5,0.25]", R"({"r":1,"g":0,"b":0})",
      R"([[0,0],{"x":1,"y":1}])", "null", "2"};
  return values;
}

void expectText(char* text, bool json) {
  ASSERT_NE(text, nullptr);
  if (json) {
    EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
  }
  std::free(text);
}

TEST(PanelRobustness, MutatedBlocksAndValuesAnswerOrFailCleanly) {
  velto_context_options options{1};
  std::unique_ptr<velto_context, ContextDeleter> ctx(velto_context_create(&options));
  std::string const seed = seedPatch();
  MutationRandom random(0x9a7e1b10c5ULL);
  HangGuard guard("panel");
  int loaded = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string const text = round == 0 ? seed : mutateJsonDocument(seed, random);
    guard.run(text, [&] {
      std::unique_ptr<velto_patch> patch(velto_patch_load(ctx.get(), text.data(), text.size(), nullptr, nullptr));
      if (patch == nullptr) return;
      ++loaded;
      EXPECT_NO_THROW({
        for (char const* lang : {"de", "en"}) expectText(velto_patch_ui_json(patch.get(), lang, nullptr), true);
        expectText(velto_patch_params_json(patch.get(), nullptr), true);
        for (std::uint64_t const node : patch->graph->nodeIds()) {
          expectText(velto_patch_node_status_json(patch.get(), node, nullptr), true);
          for (runtime::ParamSpec const& spec : patch->graph->nodeDescriptor(node)->params) {
            std::string value = random.pick(seedValues());
            if (random.oneIn(2)) value = mutateText(value, random);
            velto_error* err = nullptr;
            int const code = velto_patch_set_param(patch.get(), node, spec.key.c_str(), value.c_str(), &err);
            EXPECT_EQ(code == 0, err == nullptr);
            if (err != nullptr) {
              EXPECT_EQ(err->code, code);
              velto_error_free(err);
            }
            expectText(velto_patch_pipette_json(patch.get(), node, spec.key.c_str(), nullptr, 0.9f, 0.2f, -1e30f),
                       true);
          }
        }
        expectText(velto_patch_ui_json(patch.get(), "en", nullptr), true);
      });
    });
    if (HasFatalFailure()) return;
  }
  // The seed and most mutations load, so the panel functions are exercised.
  EXPECT_GT(loaded, 100);
}

}  // namespace
}  // namespace velto::capi
