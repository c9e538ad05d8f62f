#include "engine/graph_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.h"
#include "engine/graph.h"
#include "tests/support/node_test_support.h"

namespace velto::engine {
namespace {

using runtime::NodeDescriptor;
using runtime::ParamKind;
using runtime::ParamValue;

class GraphSnapshotTest : public ::testing::Test {
 protected:
  // A node type with one parameter of `kind` and default `value`.
  std::string registerOneParamType(const std::string& name, ParamKind kind, ParamValue value) {
    NodeDescriptor d;
    d.typeId = "velto.test." + name;
    d.outputs = {{"out", env.builtin.scalar.id, false}};
    d.params = {{.key = "p", .kind = kind, .defaultValue = std::move(value)}};
    testing::registerStubNode(env.nodes, d);
    return d.typeId;
  }

  testing::NodeTestEnv env;
  Graph graph{env.nodes, env.types};
};

TEST_F(GraphSnapshotTest, EmptyGraph) {
  const auto snap = graph.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->nodes().empty());
  EXPECT_TRUE(snap->connections().empty());
  EXPECT_EQ(snap->findNode(1), nullptr);
}

TEST_F(GraphSnapshotTest, ParamsHashMatchesTheComposedReferenceValues) {
  struct Row {
    const char* name;
    ParamKind kind;
    ParamValue value;
    std::uint64_t expected;
  };
  const std::vector<Row> rows = {
      {"float", ParamKind::Float, 0.5, 0x5a90460be60d77d8ULL},
      {"bool", ParamKind::Bool, true, 0x8669e80bf6b1342bULL},
      {"int", ParamKind::Int, 7LL, 0x9c71dd0be85bd05cULL},
      {"string", ParamKind::String, std::string("abc"), 0x2c5725b6901cb22fULL},
      {"curve", ParamKind::Curve, core::Curve({{0.0f, 0.0f}, {1.0f, 1.0f}}), 0x78b418ea242823beULL},
  };
  std::vector<std::uint64_t> ids;
  for (const Row& row : rows) ids.push_back(graph.addNode(registerOneParamType(row.name, row.kind, row.value)));
  const auto snap = graph.snapshot();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const SnapshotNode* node = snap->findNode(ids[i]);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->paramsHash, rows[i].expected);
    EXPECT_EQ(node->params, std::vector<ParamValue>{rows[i].value});
  }
}

TEST_F(GraphSnapshotTest, NodeWithoutParametersHashesAsTheBasis) {
  NodeDescriptor d;
  d.typeId = "velto.test.bare";
  testing::registerStubNode(env.nodes, d);
  const std::uint64_t id = graph.addNode("velto.test.bare");
  EXPECT_EQ(graph.snapshot()->findNode(id)->paramsHash, 0xcbf29ce484222325ULL);
}

TEST_F(GraphSnapshotTest, LaterChangesDoNotReachTakenSnapshots) {
  const std::uint64_t id = graph.addNode(registerOneParamType("f", ParamKind::Float, 1.0));
  const auto before = graph.snapshot();
  const std::uint64_t hashBefore = before->findNode(id)->paramsHash;
  ASSERT_TRUE(graph.setParam(id, "p", 2.0));
  const std::uint64_t other = graph.addNode("velto.test.f");
  ASSERT_EQ(graph.connect({id, 0, other, 0}), 0);  // drives the parameter of `other`

  EXPECT_EQ(before->findNode(id)->params[0], ParamValue(1.0));
  EXPECT_EQ(before->findNode(id)->paramsHash, hashBefore);
  EXPECT_EQ(before->nodes().size(), 1u);
  EXPECT_TRUE(before->connections().empty());

  const auto after = graph.snapshot();
  EXPECT_NE(after->findNode(id)->paramsHash, hashBefore);
  EXPECT_EQ(after->findNode(id)->paramsHash, runtime::hashParamValues({2.0}));
  EXPECT_EQ(after->connections(), graph.connections());
  // Equal values give equal hashes; a long long 1 is not a double 1.0.
  EXPECT_EQ(after->findNode(other)->paramsHash, hashBefore);
  EXPECT_NE(runtime::hashParamValues({1.0}), runtime::hashParamValues({1LL}));
}

TEST_F(GraphSnapshotTest, NodesMutexesAndDescriptorsAreShared) {
  const std::uint64_t a = graph.addNode(registerOneParamType("f", ParamKind::Float, 1.0));
  const std::uint64_t b = graph.addNode("velto.test.f");
  const auto s1 = graph.snapshot();
  const auto s2 = graph.snapshot();
  ASSERT_EQ(s1->nodes().size(), 2u);
  EXPECT_EQ(s1->nodes()[0].id, a);
  EXPECT_EQ(s1->nodes()[1].id, b);
  for (std::uint64_t id : {a, b}) {
    EXPECT_EQ(s1->findNode(id)->node, s2->findNode(id)->node);
    EXPECT_EQ(s1->findNode(id)->mutex, s2->findNode(id)->mutex);
    EXPECT_EQ(s1->findNode(id)->descriptor.get(), graph.nodeDescriptor(id));
  }
  EXPECT_NE(s1->findNode(a)->node, s1->findNode(b)->node);
  EXPECT_NE(s1->findNode(a)->mutex, s1->findNode(b)->mutex);
}

// What feeds a destination, looked up through the index, is what a scan of
// connections() in their order finds first; a snapshot made by hand may hold
// several connections into one destination, and some into or from ids that
// are no node of it.
TEST(GraphSnapshotIndex, FirstConnectionIsTheFirstInTheSnapshotsOrder) {
  GraphSnapshot::Impl impl;
  for (const std::uint64_t id : {7, 3, 9}) {
    impl.index.emplace(id, impl.nodes.size());
    SnapshotNode record;
    record.id = id;
    impl.nodes.push_back(std::move(record));
  }
  impl.connections = {
      {3, 0, 9, 2}, {7, 0, 9, 0}, {3, 1, 9, 2}, {7, 1, 3, 0}, {9, 0, 3, 1},
      {42, 0, 9, 0}, {3, 0, 42, 0}, {7, 0, 9, 5}, {7, 2, 42, 0}, {3, 2, 3, 1},
  };
  const GraphSnapshot snapshot(std::make_shared<const GraphSnapshot::Impl>(impl));
  const GraphSnapshot copy = snapshot;  // shares the contents and their index
  for (const std::uint64_t node : {3, 7, 9, 42, 5}) {
    for (std::uint64_t index = 0; index < 7; ++index) {
      SCOPED_TRACE(std::to_string(node) + " " + std::to_string(index));
      const Connection* scanned = nullptr;
      for (const Connection& c : snapshot.connections()) {
        if (c.dstNode == node && c.dstPort == index) {
          scanned = &c;
          break;
        }
      }
      EXPECT_EQ(snapshot.firstConnectionInto(node, index), scanned);
      EXPECT_EQ(copy.firstConnectionInto(node, index), scanned);
    }
  }
  // A destination index past 32 bits is never connected (9, 2 + 2^32 is not 9, 2).
  EXPECT_EQ(snapshot.firstConnectionInto(9, 2 + (std::uint64_t{1} << 32)), nullptr);

  const auto into = [&](std::uint64_t node) {
    std::vector<Connection> found;
    for (const Connection* c : snapshot.connectionsInto(node)) found.push_back(*c);
    return found;
  };
  EXPECT_EQ(into(9), (std::vector<Connection>{{7, 0, 9, 0}, {42, 0, 9, 0}, {3, 0, 9, 2}, {3, 1, 9, 2}, {7, 0, 9, 5}}));
  EXPECT_EQ(into(42), (std::vector<Connection>{{3, 0, 42, 0}, {7, 2, 42, 0}}));
  EXPECT_EQ(into(3), (std::vector<Connection>{{7, 1, 3, 0}, {9, 0, 3, 1}, {3, 2, 3, 1}}));
  EXPECT_TRUE(into(7).empty());
  EXPECT_TRUE(into(5).empty());
}

TEST(GraphSnapshotLifetime, SnapshotOutlivesItsGraph) {
  testing::NodeTestEnv env;
  NodeDescriptor d;
  d.typeId = "velto.test.list";
  d.outputs = {{"found", env.builtin.boolean.id, false}};
  d.params = {{.key = "fields", .kind = ParamKind::String, .defaultValue = std::string("a:text")}};
  d.portLists = {{.paramKey = "fields", .isInput = false, .minCount = 0, .maxCount = 4}};
  testing::registerStubNode(env.nodes, d);
  std::shared_ptr<const GraphSnapshot> snap;
  {
    Graph graph(env.nodes, env.types);
    graph.addNode("velto.test.list");
    snap = graph.snapshot();
  }
  const SnapshotNode& node = snap->nodes().at(0);
  EXPECT_EQ(node.descriptor->outputs.size(), 2u);  // the node's own descriptor lives on
  EXPECT_EQ(node.node->descriptor().typeId, "velto.test.list");
  std::lock_guard lock(*node.mutex);
}

}  // namespace
}  // namespace velto::engine
