#include "engine/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/messages.h"
#include "tests/support/node_test_support.h"

namespace velto::engine {
namespace {

using runtime::NodeDescriptor;
using runtime::ParamKind;
using runtime::ParamValue;

// Node types: a source of four value types, a filter with parameters of every
// connectable and unconnectable kind, and a node whose ports follow two lists.
class GraphTest : public ::testing::Test {
 protected:
  GraphTest() {
    const core::BuiltinTypes& t = env.builtin;
    NodeDescriptor src;
    src.typeId = "velto.test.src";
    src.outputs = {{"image", t.image.id, false},
                   {"number", t.scalar.id, false},
                   {"label", t.text.id, false},
                   {"count", t.integer.id, false}};
    testing::registerStubNode(env.nodes, src);

    NodeDescriptor filter;
    filter.typeId = "velto.test.filter";
    filter.inputs = {{"image", t.image.id, false}, {"mask", t.image.id, true}};
    filter.outputs = {{"image", t.image.id, false}};
    filter.params = {{.key = "radius", .kind = ParamKind::Float, .defaultValue = 1.0},
                     {.key = "mode", .kind = ParamKind::Enum, .defaultValue = 0LL, .enumLabels = {"A", "B"}},
                     {.key = "path", .kind = ParamKind::File, .defaultValue = std::string()}};
    testing::registerStubNode(env.nodes, filter);

    NodeDescriptor fields;
    fields.typeId = "velto.test.fields";
    fields.inputs = {{"image", t.image.id, false}};
    fields.outputs = {{"found", t.boolean.id, false}};
    fields.params = {{.key = "fields", .kind = ParamKind::String, .defaultValue = std::string("a:text; b:text")},
                     {.key = "terms", .kind = ParamKind::String, .defaultValue = std::string()},
                     {.key = "gain", .kind = ParamKind::Float, .defaultValue = 1.0}};
    fields.portLists = {{.paramKey = "fields", .isInput = false, .minCount = 0, .maxCount = 4},
                        {.paramKey = "terms", .isInput = true, .allowedTypes = {"text"}, .minCount = 0,
                         .maxCount = 4, .optional = true}};
    testing::registerStubNode(env.nodes, fields);

    NodeDescriptor sink;
    sink.typeId = "velto.test.sink";
    sink.inputs = {{"a", t.text.id, true}, {"b", t.text.id, true}};
    testing::registerStubNode(env.nodes, sink);
  }

  testing::NodeTestEnv env;
  Graph graph{env.nodes, env.types};
};

TEST_F(GraphTest, NodeIdsStartAtOneAndUnknownTypesUseNone) {
  EXPECT_EQ(graph.addNode("velto.test.src"), 1u);
  EXPECT_EQ(graph.addNode("velto.test.nothere"), 0u);
  EXPECT_EQ(graph.addNode("velto.test.filter"), 2u);
  EXPECT_EQ(graph.nodeIds(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(*graph.param(2, "radius"), ParamValue(1.0));
  EXPECT_EQ(graph.nodeDescriptor(2), env.nodes.find("velto.test.filter"));
  EXPECT_EQ(graph.nodeDescriptor(3), nullptr);
}

TEST_F(GraphTest, ConnectResultCodes) {
  EXPECT_EQ(graph.connect({1, 0, 2, 0}), 1);  // nothing in the graph yet
  const std::uint64_t s = graph.addNode("velto.test.src");
  const std::uint64_t f = graph.addNode("velto.test.filter");
  const std::uint64_t g = graph.addNode("velto.test.filter");
  const std::uint64_t l = graph.addNode("velto.test.fields");
  const std::uint32_t radius = 2, mode = 3, path = 4;  // inputs + parameter index
  const std::uint32_t minus1 = 0xffffffffu;

  struct Row {
    const char* what;
    Connection c;
    ConnectResult expected;
  };
  // Applied in order on one graph: later rows see earlier connections.
  const std::vector<Row> rows = {
      {"unknown source", {99, 0, f, 0}, ConnectResult::UnknownNode},
      {"unknown destination", {s, 0, 99, 0}, ConnectResult::UnknownNode},
      {"negative source port", {s, minus1, f, 0}, ConnectResult::BadPort},
      {"source port past outputs", {s, 4, f, 0}, ConnectResult::BadPort},
      {"negative destination", {s, 0, f, minus1}, ConnectResult::BadPort},
      {"destination past parameters", {s, 0, f, 5}, ConnectResult::BadPort},
      {"text into image", {s, 2, f, 0}, ConnectResult::Incompatible},
      {"into a file parameter", {s, 2, f, path}, ConnectResult::Incompatible},
      {"text into a float parameter", {s, 2, f, radius}, ConnectResult::Incompatible},
      {"into a port-list parameter", {s, 2, l, 1 + 0}, ConnectResult::Incompatible},
      {"image into image", {s, 0, f, 0}, ConnectResult::Connected},
      {"integer into a float parameter", {s, 3, f, radius}, ConnectResult::Connected},
      {"scalar into an enum parameter", {s, 1, f, mode}, ConnectResult::Connected},
      {"second connection into one input", {s, 0, f, 0}, ConnectResult::DestinationTaken},
      {"self connection when types fit", {f, 0, f, 1}, ConnectResult::SelfConnection},
      {"self connection when types do not fit", {f, 0, f, radius}, ConnectResult::Incompatible},
      {"f into g", {f, 0, g, 0}, ConnectResult::Connected},
      {"g back into f closes a cycle", {g, 0, f, 1}, ConnectResult::Cycle},
      {"taken destination wins over self", {g, 0, g, 0}, ConnectResult::DestinationTaken},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(graph.connect(row.c), static_cast<int>(row.expected));
  }
  const std::vector<Connection> expected = {{s, 0, f, 0}, {s, 3, f, radius}, {s, 1, f, mode}, {f, 0, g, 0}};
  EXPECT_EQ(graph.connections(), expected);
}

TEST_F(GraphTest, LongerCyclesAreRefused) {
  const std::uint64_t a = graph.addNode("velto.test.filter");
  const std::uint64_t b = graph.addNode("velto.test.filter");
  const std::uint64_t c = graph.addNode("velto.test.filter");
  const std::uint64_t d = graph.addNode("velto.test.filter");
  ASSERT_EQ(graph.connect({a, 0, b, 0}), 0);
  ASSERT_EQ(graph.connect({b, 0, c, 0}), 0);
  ASSERT_EQ(graph.connect({a, 0, c, 1}), 0);  // a diamond is fine
  ASSERT_EQ(graph.connect({c, 0, d, 0}), 0);
  EXPECT_EQ(graph.connect({d, 0, a, 0}), static_cast<int>(ConnectResult::Cycle));
  EXPECT_EQ(graph.connect({d, 0, b, 1}), static_cast<int>(ConnectResult::Cycle));
  EXPECT_EQ(graph.connections().size(), 4u);
}

// Chains of thousands of nodes, their connections given in several orders: the
// codes stay those of the small cases (the whole test runs in milliseconds).
TEST_F(GraphTest, LongChainsConnectInAnyOrder) {
  constexpr std::uint64_t kCount = 2000;
  struct Order {
    const char* what;
    std::vector<std::uint64_t> links;  // link i connects node i to node i + 1
  };
  std::vector<Order> orders = {{"document", {}}, {"last to first", {}}, {"from the middle outwards", {}}};
  for (std::uint64_t i = 0; i + 1 < kCount; ++i) {
    orders[0].links.push_back(i);
    orders[1].links.push_back(kCount - 2 - i);
  }
  for (std::uint64_t d = 0; d < kCount / 2; ++d) {
    if (kCount / 2 + d + 1 < kCount) orders[2].links.push_back(kCount / 2 + d);
    orders[2].links.push_back(kCount / 2 - 1 - d);
  }
  for (const Order& order : orders) {
    SCOPED_TRACE(order.what);
    Graph chain(env.nodes, env.types);
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < kCount; ++i) ids.push_back(chain.addNode("velto.test.filter"));
    for (const std::uint64_t i : order.links) ASSERT_EQ(chain.connect({ids[i], 0, ids[i + 1], 0}), 0) << "link " << i;
    EXPECT_EQ(chain.connect({ids.back(), 0, ids.front(), 1}), static_cast<int>(ConnectResult::Cycle));
    EXPECT_EQ(chain.connect({ids[kCount / 2], 0, ids[kCount / 3], 1}), static_cast<int>(ConnectResult::Cycle));
    EXPECT_EQ(chain.connect({ids[kCount / 3], 0, ids[kCount / 2], 1}), 0);  // a shortcut forward is fine
    EXPECT_EQ(chain.connect({ids.front(), 0, ids.back(), 0}), static_cast<int>(ConnectResult::DestinationTaken));
    EXPECT_EQ(chain.connections().size(), kCount);
  }
}

// The cycle and destination checks see connections that went away through
// disconnect, a port rebuild or a new descriptor.
TEST_F(GraphTest, ChecksFollowRemovedConnections) {
  const std::uint64_t a = graph.addNode("velto.test.filter");
  const std::uint64_t b = graph.addNode("velto.test.filter");
  const std::uint64_t c = graph.addNode("velto.test.filter");
  ASSERT_EQ(graph.connect({a, 0, b, 0}), 0);
  ASSERT_EQ(graph.connect({b, 0, c, 0}), 0);
  ASSERT_EQ(graph.connect({c, 0, a, 0}), static_cast<int>(ConnectResult::Cycle));
  ASSERT_TRUE(graph.disconnect({b, 0, c, 0}));
  EXPECT_EQ(graph.connect({c, 0, a, 0}), 0);  // a no longer reaches c
  EXPECT_EQ(graph.connect({b, 0, c, 0}), static_cast<int>(ConnectResult::Cycle));  // c -> a -> b

  NodeDescriptor outputless = *graph.nodeDescriptor(c);
  outputless.outputs.clear();
  ASSERT_TRUE(graph.setNodeDescriptor(c, std::move(outputless)));  // drops c -> a
  EXPECT_EQ(graph.connect({b, 0, c, 0}), 0);
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{a, 0, b, 0}, {b, 0, c, 0}}));

  const std::uint64_t s = graph.addNode("velto.test.src");
  const std::uint64_t l = graph.addNode("velto.test.fields");
  const std::uint64_t k = graph.addNode("velto.test.sink");
  ASSERT_EQ(graph.connect({l, 1, k, 0}), 0);  // a
  ASSERT_EQ(graph.connect({s, 0, l, 0}), 0);
  ASSERT_TRUE(graph.setParam(l, "fields", std::string("b:text")));  // drops l -> k
  EXPECT_EQ(graph.connect({l, 1, k, 0}), 0);
  EXPECT_EQ(graph.connect({s, 0, l, 0}), static_cast<int>(ConnectResult::DestinationTaken));
}

TEST_F(GraphTest, DisconnectTakesOutOnlyTheEqualConnection) {
  const std::uint64_t s = graph.addNode("velto.test.src");
  const std::uint64_t f = graph.addNode("velto.test.filter");
  ASSERT_EQ(graph.connect({s, 0, f, 0}), 0);
  ASSERT_EQ(graph.connect({s, 0, f, 1}), 0);
  EXPECT_FALSE(graph.disconnect({s, 1, f, 0}));  // same destination, other source port
  EXPECT_TRUE(graph.disconnect({s, 0, f, 0}));
  EXPECT_FALSE(graph.disconnect({s, 0, f, 0}));
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{s, 0, f, 1}}));
  // The freed destination takes a connection again.
  EXPECT_EQ(graph.connect({s, 0, f, 0}), 0);
}

TEST_F(GraphTest, SetParamChecksTheKindButNotTheBounds) {
  const std::uint64_t f = graph.addNode("velto.test.filter");
  EXPECT_FALSE(graph.setParam(f, "radius", 2LL));
  EXPECT_FALSE(graph.setParam(f, "nothere", 2.0));
  EXPECT_FALSE(graph.setParam(99, "radius", 2.0));
  EXPECT_TRUE(graph.setParam(f, "radius", -5.0));
  EXPECT_TRUE(graph.setParam(f, "mode", 7LL));  // beyond the labels: clamped only when evaluated
  EXPECT_TRUE(graph.setParam(f, "path", std::string("/tmp/a.png")));
  EXPECT_EQ(*graph.param(f, "radius"), ParamValue(-5.0));
  EXPECT_EQ(*graph.param(f, "mode"), ParamValue(7LL));
  EXPECT_FALSE(graph.param(f, "nothere").has_value());
  EXPECT_FALSE(graph.param(99, "radius").has_value());
}

class PortListGraphTest : public GraphTest {
 protected:
  PortListGraphTest() {
    s = graph.addNode("velto.test.src");
    l = graph.addNode("velto.test.fields");
    k = graph.addNode("velto.test.sink");
  }
  std::vector<std::string> outputNames() const {
    std::vector<std::string> names;
    for (const auto& p : graph.nodeDescriptor(l)->outputs) names.push_back(p.name);
    return names;
  }
  std::uint64_t s = 0, l = 0, k = 0;
};

TEST_F(PortListGraphTest, NewNodesFollowTheirDefaultLists) {
  EXPECT_NE(graph.nodeDescriptor(l), env.nodes.find("velto.test.fields"));
  EXPECT_EQ(outputNames(), (std::vector<std::string>{"found", "a", "b"}));
  EXPECT_EQ(graph.nodeDescriptor(l)->outputs[1].type, env.builtin.text.id);
}

TEST_F(PortListGraphTest, ShorterListFollowsPortsByName) {
  ASSERT_EQ(graph.connect({l, 1, k, 0}), 0);  // a
  ASSERT_EQ(graph.connect({l, 2, k, 1}), 0);  // b
  EXPECT_TRUE(graph.setParam(l, "fields", std::string("b:text")));
  EXPECT_EQ(outputNames(), (std::vector<std::string>{"found", "b"}));
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{l, 1, k, 1}}));
  EXPECT_EQ(*graph.param(l, "fields"), ParamValue(std::string("b:text")));
}

TEST_F(PortListGraphTest, SameCountKeepsPositionsThroughRenames) {
  ASSERT_TRUE(graph.setParam(l, "fields", std::string("a:text")));
  ASSERT_EQ(graph.connect({l, 1, k, 0}), 0);
  EXPECT_TRUE(graph.setParam(l, "fields", std::string("x:text")));
  EXPECT_EQ(outputNames(), (std::vector<std::string>{"found", "x"}));
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{l, 1, k, 0}}));
  // A port that keeps its place but changes to a type the destination cannot take loses its connection.
  EXPECT_TRUE(graph.setParam(l, "fields", std::string("x:image")));
  EXPECT_TRUE(graph.connections().empty());
}

TEST_F(PortListGraphTest, AddedInputsMoveParameterConnections) {
  const std::uint32_t gain = 1 + 2;  // one input, then the third parameter
  ASSERT_EQ(graph.connect({s, 1, l, gain}), 0);
  ASSERT_EQ(graph.connect({s, 0, l, 0}), 0);
  EXPECT_TRUE(graph.setParam(l, "terms", std::string("p:text; q:text")));
  const auto* d = graph.nodeDescriptor(l);
  ASSERT_EQ(d->inputs.size(), 3u);
  EXPECT_TRUE(d->inputs[1].optional);
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{s, 1, l, gain + 2}, {s, 0, l, 0}}));
  ASSERT_EQ(graph.connect({s, 2, l, 2}), 0);  // text into the new input q
  EXPECT_TRUE(graph.setParam(l, "terms", std::string("q:text")));
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{s, 1, l, gain + 1}, {s, 0, l, 0}, {s, 2, l, 1}}));
}

TEST_F(PortListGraphTest, RefusedListChangesNothing) {
  ASSERT_EQ(graph.connect({l, 1, k, 0}), 0);
  const NodeDescriptor* before = graph.nodeDescriptor(l);
  const auto connections = graph.connections();
  struct Row {
    std::string text;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a:text; b", "Port entry without a type (expected \"name:type\"): b"},
      {"a:text;b:text;c:text;d:text;e:text", "Number of ports outside 0..4: 5"},
      {"found:boolean", "Duplicate port name: found"},
  };
  const core::MessageLocale saved = core::messageLocale();
  core::setMessageLocale(core::MessageLocale::English);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string report;
    EXPECT_FALSE(graph.setParam(l, "fields", std::string(row.text), &report));
    EXPECT_EQ(report, row.message);
    EXPECT_FALSE(graph.setParam(l, "fields", std::string(row.text)));
    EXPECT_EQ(graph.nodeDescriptor(l), before);
    EXPECT_EQ(graph.connections(), connections);
    EXPECT_EQ(*graph.param(l, "fields"), ParamValue(std::string("a:text; b:text")));
  }
  core::setMessageLocale(saved);
  EXPECT_FALSE(graph.setParam(l, "fields", 1.0));
}

TEST_F(PortListGraphTest, EqualPortsKeepTheDescriptor) {
  const NodeDescriptor* before = graph.nodeDescriptor(l);
  EXPECT_TRUE(graph.setParam(l, "fields", std::string(" a : text ;b:text")));
  EXPECT_EQ(graph.nodeDescriptor(l), before);
  EXPECT_EQ(*graph.param(l, "fields"), ParamValue(std::string(" a : text ;b:text")));
}

TEST_F(GraphTest, DefaultListThatBreaksItsSpecKeepsTheRegisteredPorts) {
  NodeDescriptor d;
  d.typeId = "velto.test.toomany";
  d.outputs = {{"found", env.builtin.boolean.id, false}};
  d.params = {{.key = "fields", .kind = ParamKind::String, .defaultValue = std::string("a:text; b:text")}};
  d.portLists = {{.paramKey = "fields", .isInput = false, .minCount = 0, .maxCount = 1}};
  testing::registerStubNode(env.nodes, d);
  const std::uint64_t n = graph.addNode("velto.test.toomany");
  ASSERT_NE(n, 0u);
  EXPECT_EQ(graph.nodeDescriptor(n), env.nodes.find("velto.test.toomany"));
  EXPECT_TRUE(graph.setParam(n, "fields", std::string("x:text")));
  EXPECT_EQ(graph.nodeDescriptor(n)->outputs.size(), 2u);
}

TEST_F(GraphTest, SetNodeDescriptorKeepsMatchingValuesAndDropsPortsPastTheEnd) {
  const std::uint64_t s = graph.addNode("velto.test.src");
  const std::uint64_t f = graph.addNode("velto.test.filter");
  const std::uint64_t g = graph.addNode("velto.test.filter");
  ASSERT_TRUE(graph.setParam(f, "radius", 4.0));
  ASSERT_TRUE(graph.setParam(f, "mode", 1LL));
  ASSERT_EQ(graph.connect({s, 0, f, 1}), 0);  // mask
  ASSERT_EQ(graph.connect({s, 3, f, 3}), 0);  // mode
  ASSERT_EQ(graph.connect({f, 0, g, 0}), 0);
  const NodeDescriptor* old = graph.nodeDescriptor(f);

  NodeDescriptor other = *old;
  other.typeId = "velto.test.src";
  EXPECT_FALSE(graph.setNodeDescriptor(f, std::move(other)));
  EXPECT_FALSE(graph.setNodeDescriptor(99, NodeDescriptor(*old)));
  EXPECT_EQ(graph.nodeDescriptor(f), old);

  NodeDescriptor own = *old;
  own.inputs.pop_back();  // no mask: the parameter indices move down, connections are not remapped
  own.params = {{.key = "mode", .kind = ParamKind::Int, .defaultValue = 5LL},  // same key, other kind
                {.key = "radius", .kind = ParamKind::Float, .defaultValue = 9.0},
                {.key = "extra", .kind = ParamKind::Bool, .defaultValue = true}};
  own.outputs.clear();
  EXPECT_TRUE(graph.setNodeDescriptor(f, std::move(own)));
  EXPECT_NE(graph.nodeDescriptor(f), old);
  EXPECT_EQ(old->typeId, "velto.test.filter");  // retired descriptors stay readable
  EXPECT_EQ(*graph.param(f, "mode"), ParamValue(5LL));
  EXPECT_EQ(*graph.param(f, "radius"), ParamValue(4.0));
  EXPECT_EQ(*graph.param(f, "extra"), ParamValue(true));
  // Destinations 1 and 3 are still below 1 input + 3 parameters; f has no outputs left.
  EXPECT_EQ(graph.connections(), (std::vector<Connection>{{s, 0, f, 1}, {s, 3, f, 3}}));
}

}  // namespace
}  // namespace velto::engine
