#include "runtime/node_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/node_test_support.h"

namespace velto::runtime {
namespace {

class NodeRegistryTest : public ::testing::Test {
 protected:
  // A descriptor every check accepts; each case breaks one rule.
  NodeDescriptor valid() const {
    NodeDescriptor d;
    d.typeId = "velto.test.valid";
    d.displayName = "Gültig";
    d.inputs = {{"image", env.builtin.image.id, false}, {"mask", env.builtin.image.id, true}};
    d.outputs = {{"image", env.builtin.image.id, false}};
    d.params = {{.key = "radius", .kind = ParamKind::Float, .defaultValue = 2.0},
                {.key = "mode", .kind = ParamKind::Enum, .defaultValue = 0LL, .enumLabels = {"A", "B"}},
                {.key = "path", .kind = ParamKind::File, .defaultValue = std::string()},
                {.key = "fields", .kind = ParamKind::String, .defaultValue = std::string("a:text")}};
    d.portLists = {{.paramKey = "fields", .isInput = false, .minCount = 0, .maxCount = 16}};
    return d;
  }
  NodeFactory factory(const NodeDescriptor& d) { return makeNodeFactory<testing::StubNode>(d); }

  testing::NodeTestEnv env;
};

TEST_F(NodeRegistryTest, ValidationRefusesMalformedDescriptors) {
  struct Row {
    const char* what;
    std::function<void(NodeDescriptor&)> change;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"unchanged", [](NodeDescriptor&) {}, true},
      {"empty type id", [](NodeDescriptor& d) { d.typeId.clear(); }, false},
      {"two inputs named alike", [](NodeDescriptor& d) { d.inputs[1].name = "image"; }, false},
      {"two outputs named alike", [](NodeDescriptor& d) { d.outputs.push_back(d.outputs[0]); }, false},
      {"input and output named alike", [](NodeDescriptor& d) { d.outputs[0].name = "mask"; }, true},
      {"input without type", [](NodeDescriptor& d) { d.inputs[1].type = 0; }, false},
      {"output without type", [](NodeDescriptor& d) { d.outputs[0].type = 0; }, false},
      {"repeated parameter key", [](NodeDescriptor& d) { d.params[1].key = "radius"; }, false},
      {"invalid kind", [](NodeDescriptor& d) { d.params[0].kind = static_cast<ParamKind>(8); }, false},
      {"float with integer default", [](NodeDescriptor& d) { d.params[0].defaultValue = 2LL; }, false},
      {"enum without labels", [](NodeDescriptor& d) { d.params[1].enumLabels.clear(); }, false},
      {"enum with double default", [](NodeDescriptor& d) { d.params[1].defaultValue = 0.0; }, false},
      {"file with text default", [](NodeDescriptor& d) { d.params[2].defaultValue = std::string("a.png"); }, true},
      {"bounds and hints are not examined",
       [](NodeDescriptor& d) {
         d.params[0].min = std::string("x");
         d.params[0].uiHint = "whatever";
       },
       true},
      {"port list on a file parameter", [](NodeDescriptor& d) { d.portLists[0].paramKey = "path"; }, false},
      {"port list on a missing parameter", [](NodeDescriptor& d) { d.portLists[0].paramKey = "nothere"; }, false},
      {"port list default entry without type",
       [](NodeDescriptor& d) { d.params[3].defaultValue = std::string("a:text; b"); }, false},
      {"port list default beyond its count",  // counts and types are checked per node
       [](NodeDescriptor& d) { d.portLists[0].maxCount = 0; }, true},
      {"port list default of a type not allowed", [](NodeDescriptor& d) { d.portLists[0].allowedTypes = {"image"}; },
       true},
      {"port list minimum above maximum",
       [](NodeDescriptor& d) {
         d.portLists[0].minCount = 3;
         d.portLists[0].maxCount = 2;
       },
       false},
      {"port list negative minimum", [](NodeDescriptor& d) { d.portLists[0].minCount = -1; }, false},
      {"two port lists on one parameter", [](NodeDescriptor& d) { d.portLists.push_back(d.portLists[0]); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NodeRegistry registry;
    NodeDescriptor d = valid();
    row.change(d);
    EXPECT_EQ(registry.registerNode(d, factory(d)), row.accepted);
    EXPECT_EQ(registry.find(d.typeId) != nullptr, row.accepted);
  }
}

TEST_F(NodeRegistryTest, EmptyFactoryIsRefused) {
  NodeRegistry registry;
  EXPECT_FALSE(registry.registerNode(valid(), NodeFactory()));
  EXPECT_EQ(registry.find("velto.test.valid"), nullptr);
}

TEST_F(NodeRegistryTest, FirstRegistrationOfAnIdStays) {
  NodeRegistry registry;
  NodeDescriptor first = valid();
  NodeDescriptor second = valid();
  second.displayName = "Zweiter";
  EXPECT_TRUE(registry.registerNode(first, factory(first)));
  const NodeDescriptor* stored = registry.find(first.typeId);
  EXPECT_FALSE(registry.registerNode(second, factory(second)));
  EXPECT_EQ(registry.find(first.typeId), stored);
  EXPECT_EQ(stored->displayName, "Gültig");
  EXPECT_EQ(*stored, first);
}

TEST_F(NodeRegistryTest, CreateMakesNewNodesWithTheirOwnDescriptor) {
  NodeRegistry registry;
  int calls = 0;
  const NodeDescriptor d = valid();
  ASSERT_TRUE(registry.registerNode(d, [&calls, d]() -> std::unique_ptr<INode> {
    ++calls;
    return std::make_unique<testing::StubNode>(d);
  }));
  EXPECT_EQ(registry.create("velto.test.unknown"), nullptr);
  EXPECT_EQ(calls, 0);
  auto a = registry.create(d.typeId);
  auto b = registry.create(d.typeId);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->descriptor(), d);
  EXPECT_NE(&a->descriptor(), registry.find(d.typeId));
}

TEST_F(NodeRegistryTest, TypeIdsListEveryRegisteredTypeSorted) {
  NodeRegistry registry;
  EXPECT_TRUE(registry.typeIds().empty());
  NodeDescriptor d = valid();
  for (const char* id : {"velto.test.b", "velto.test.a", "velto.test.c"}) {
    d.typeId = id;
    ASSERT_TRUE(registry.registerNode(d, factory(d)));
  }
  d.typeId = "velto.test.a";
  EXPECT_FALSE(registry.registerNode(d, factory(d)));
  d.typeId = "";
  EXPECT_FALSE(registry.registerNode(d, factory(d)));
  EXPECT_EQ(registry.typeIds(), (std::vector<std::string>{"velto.test.a", "velto.test.b", "velto.test.c"}));
}

TEST_F(NodeRegistryTest, DescriptorPointersSurviveLaterRegistrations) {
  NodeRegistry registry;
  NodeDescriptor d = valid();
  ASSERT_TRUE(registry.registerNode(d, factory(d)));
  const NodeDescriptor* stored = registry.find(d.typeId);
  for (int i = 0; i < 200; ++i) {
    d.typeId = "velto.test.n" + std::to_string(i);
    ASSERT_TRUE(registry.registerNode(d, factory(d)));
  }
  EXPECT_EQ(registry.find("velto.test.valid"), stored);
  EXPECT_EQ(stored->typeId, "velto.test.valid");
}

TEST(NodeDefaults, InterfaceDefaults) {
  testing::StubNode node(NodeDescriptor{.typeId = "velto.test.stub"});
  EXPECT_EQ(node.cacheSalt(), 0u);
  EXPECT_FALSE(node.supportsGpu());
  EXPECT_FALSE(node.margin(ParamView{}).has_value());
  EXPECT_EQ(node.descriptor().typeId, "velto.test.stub");
}

}  // namespace
}  // namespace velto::runtime
