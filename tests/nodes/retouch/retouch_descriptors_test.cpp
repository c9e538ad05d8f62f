// The descriptors of the retouch nodes as an external interface: patches
// store type ids, versions, port indices and parameter keys, the patch
// loader reads the port-insertion records, and the panel shows labels,
// defaults and bounds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/registration_lists.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using runtime::ParamKind;
using runtime::ParamValue;

struct Port {
  std::string name;
  bool optional = false;
  bool integer = false;  // else an image
};

struct Param {
  std::string key;
  std::string label;
  ParamKind kind = ParamKind::Float;
  ParamValue defaultValue{};
  std::optional<ParamValue> min{};
  std::optional<ParamValue> max{};
  std::string uiHint{};
  std::vector<std::string> options{};
};

struct Row {
  std::string typeId;
  runtime::NodeVersion version;
  std::string displayName;
  std::string description;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<Param> params;
  std::vector<runtime::PortInsertion> portInsertions;
};

Param slider(std::string key, std::string label, double def, double min = -1.0, double max = 1.0) {
  return {std::move(key), std::move(label), ParamKind::Float, def, min, max, "slider", {}};
}

const std::vector<Row> kRows = {
    {"velto.filter.skinretouch",
     {0, 5, 0},
     "Hautretusche",
     "High-End-Hautretusche ohne KI-Modell mit bipolaren Reglern (-1 entfernt/glättet, 0 = Original, +1 betont): "
     "heilt Unreinheiten, dünnt Sommersprossen aus oder verstärkt sie, glättet oder betont Poren und Hauttextur, "
     "gleicht das Hautbild aus (Mikro-Dodge-&-Burn), zähmt Glanz oder lässt die Haut leuchten. Der Reparaturpinsel "
     "passt Helligkeit und Farbe an die Umgebung an.",
     {{"image"}, {"mask", true}, {"eyes", true}},
     {{"image"}, {"spots"}, {"changes"}, {"count", false, true}},
     {slider("blemishes", "Unreinheiten", -0.8), slider("freckles", "Sommersprossen", -0.3),
      slider("pores", "Poren", -0.4), slider("evenness", "Ebenmäßigkeit", 0.5), slider("shine", "Glanz", -0.3),
      slider("detail", "Detail", 0.0), slider("intensity", "Intensität", 1.0, 0.0, 2.0),
      slider("faceSize", "Gesichtsgröße (0 = Auto)", 0.0, 0.0, 1.0), slider("contour", "Konturierung", 0.0),
      {"largeSpots", "Große Flecken", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "",
       {"Aus", "Klassisch", "KI-Modell"}}},
     // Input 2 "eyes" arrived with 0.5.0.
     {{.major = 0, .minor = 5, .patch = 0, .side = 0, .index = 2}}},
    {"velto.filter.lipretouch",
     {0, 1, 0},
     "Lippenretusche",
     "Retusche für schuppige, rissige oder wunde Lippen mit bipolaren Reglern (0 = Original, rechts = mehr von dem, "
     "was der Name sagt): Schüppchen und trockene Fasern heilen, Lippenfarbe und wunde rote Stellen angleichen, "
     "feuchten Glanz setzen, Kontur säubern. Natürliche Lippenfalten bleiben. Braucht die Lippenmaske (Hautmaske → "
     "lips).",
     {{"image"}, {"mask", true}},
     {{"image"}, {"changes"}},
     {slider("flakes", "Schüppchen", -0.6), slider("evenness", "Ebenmäßigkeit", 0.5), slider("shine", "Glanz", 0.0),
      slider("edge", "Kontur säubern", 0.4), slider("intensity", "Intensität", 1.0, 0.0, 2.0)},
     {}},
};

TEST(RetouchDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, row.version);
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, "Filter");
    EXPECT_EQ(d->description, row.description);
    EXPECT_EQ(d->flags, runtime::NodeFlags::NeedsWholeImage);
    EXPECT_TRUE(d->portLists.empty());
    EXPECT_EQ(d->portInsertions, row.portInsertions);
    const auto expectPorts = [&](const std::vector<runtime::PortSpec>& ports, const std::vector<Port>& expected) {
      ASSERT_EQ(ports.size(), expected.size());
      for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].name, expected[i].name);
        EXPECT_EQ(ports[i].optional, expected[i].optional);
        EXPECT_EQ(ports[i].type, expected[i].integer ? env.builtin.integer.id : env.builtin.image.id);
      }
    };
    expectPorts(d->inputs, row.inputs);
    expectPorts(d->outputs, row.outputs);
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const runtime::ParamSpec& p = d->params[i];
      const Param& e = row.params[i];
      SCOPED_TRACE(e.key);
      runtime::ParamSpec expected{.key = e.key,
                                  .label = e.label,
                                  .kind = e.kind,
                                  .defaultValue = e.defaultValue,
                                  .min = e.min,
                                  .max = e.max,
                                  .enumLabels = e.options,
                                  .uiHint = e.uiHint};
      EXPECT_EQ(p, expected);
    }
  }
}

}  // namespace
}  // namespace velto::nodes
