// The descriptors of the upscale, restore and colorize nodes as an external
// interface: patches store type ids, versions, port indices and parameter
// keys, and the panel shows labels, defaults, bounds and options.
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

// Stands in for the real port type ids, which exist only once a test environment is there, while
// the table below is built before any test runs. typeOf in the test translates.
enum class PortType { Image, Scalar, Boolean };

// One expected parameter. Fields left out of a row are empty, which for the bounds means that the
// descriptor must not have any.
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

// The order inside the three lists is part of the expectation: ports and parameters are compared
// index by index, so swapping two entries fails even if all names are still there.
struct Row {
  std::string typeId;
  std::string displayName;
  std::string description;
  std::vector<std::pair<std::string, PortType>> inputs;
  std::vector<std::pair<std::string, PortType>> outputs;
  std::vector<Param> params;
};

// Default and bounds are doubles here. The Int parameters in the table are written out instead,
// because they pair an integer default with double bounds, such as 16LL between 0.0 and 64.0.
Param slider(std::string key, std::string label, double def, double min, double max) {
  return {std::move(key), std::move(label), ParamKind::Float, def, min, max, "slider", {}};
}
// Shared by all three nodes. An enum's value is the index into its options, so 0 means
// "Automatisch" and 2 means "Nur CPU"; reordering the labels would give stored values another
// meaning.
Param units() {
  return {"computeUnits", "Rechen-Einheit", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "",
          {"Automatisch", "CPU+GPU", "Nur CPU"}};
}

// The texts are compared byte for byte, including umlauts and quotation marks. The upscale factor
// defaults to index 1, the option "4x".
const std::vector<Row> kRows = {
    {"velto.ai.upscale",
     "KI-Skalierung",
     "Vergrößert das Bild lokal um Faktor 2 oder 4 mit einem KI-Modell. „Entrauschen“ und „Stärke“ mischen zwischen "
     "scharfem und rauschmindernden Ergebnis bzw. klassischer Skalierung. Läuft nur in voller Qualität.",
     {{"image", PortType::Image}},
     {{"image", PortType::Image}},
     {{"factor", "Faktor", ParamKind::Enum, 1LL, std::nullopt, std::nullopt, "", {"2x", "4x"}},
      slider("denoise", "Entrauschen", 0.5, 0.0, 1.0), slider("strength", "Stärke", 1.0, 0.0, 1.0),
      {"tileOverlap", "Kachelüberlappung (px)", ParamKind::Int, 16LL, 0.0, 64.0, "", {}}, units()}},
    {"velto.ai.restore",
     "Restaurieren",
     "Entfernt JPEG-Blockartefakte mit einem lokalen KI-Modell oder mindert Rauschen, ohne die Auflösung zu ändern. "
     "Ohne Modell arbeitet ein klassisches Verfahren.",
     {{"image", PortType::Image}},
     {{"image", PortType::Image}, {"estimate", PortType::Scalar}},
     {{"mode", "Modus", ParamKind::Enum, 0LL, std::nullopt, std::nullopt, "", {"JPEG-Artefakte", "Rauschen"}},
      slider("strength", "Stärke", 1.0, 0.0, 1.0),
      {"quality", "Qualität (0 = automatisch)", ParamKind::Int, 0LL, 0.0, 100.0, "", {}},
      slider("noise", "Rauschpegel % (0 = automatisch)", 0.0, 0.0, 30.0), units()}},
    {"velto.ai.colorize",
     "Kolorieren",
     "Färbt Schwarzweißfotos lokal mit einem KI-Modell ein. Die Helligkeit des Bildes bleibt unverändert, nur die "
     "Farbe kommt hinzu.",
     {{"image", PortType::Image}},
     {{"image", PortType::Image}, {"found", PortType::Boolean}},
     {slider("strength", "Stärke", 1.0, 0.0, 1.0), units()}},
};

TEST(UpscaleRestoreColorizeDescriptors, MatchTheTable) {
  testing::NodeTestEnv env;
  // Asserted, because without the registration every lookup below would fail for a reason
  // unrelated to the table.
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  const auto typeOf = [&](PortType t) {
    return t == PortType::Image ? env.builtin.image.id : t == PortType::Scalar ? env.builtin.scalar.id
                                                                               : env.builtin.boolean.id;
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.typeId);
    const runtime::NodeDescriptor* d = env.nodes.find(row.typeId);
    ASSERT_NE(d, nullptr);
    // The extra parentheses keep the preprocessor from splitting the braces at their commas into
    // further macro arguments.
    EXPECT_EQ(d->version, (runtime::NodeVersion{0, 1, 0}));
    EXPECT_EQ(d->displayName, row.displayName);
    EXPECT_EQ(d->category, "AI");
    EXPECT_EQ(d->description, row.description);
    // Compares the whole flag value, so an additional flag fails as well as a missing one.
    EXPECT_EQ(d->flags, runtime::NodeFlags::NeedsWholeImage);
    EXPECT_TRUE(d->portLists.empty());
    EXPECT_TRUE(d->portInsertions.empty());
    const auto expectPorts = [&](const std::vector<runtime::PortSpec>& ports,
                                 const std::vector<std::pair<std::string, PortType>>& expected) {
      // An ASSERT inside the lambda leaves only the lambda: with differing counts the ports are
      // skipped, which avoids indexing past the end, while the remaining checks of the row still
      // run.
      ASSERT_EQ(ports.size(), expected.size());
      for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].name, expected[i].first);
        EXPECT_FALSE(ports[i].optional);
        EXPECT_EQ(ports[i].type, typeOf(expected[i].second));
      }
    };
    expectPorts(d->inputs, row.inputs);
    expectPorts(d->outputs, row.outputs);
    ASSERT_EQ(d->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const Param& e = row.params[i];
      SCOPED_TRACE(e.key);
      // Members not named here keep their defaults, so comparing whole specs also catches a
      // descriptor that sets something the table does not know about.
      runtime::ParamSpec expected{.key = e.key,
                                  .label = e.label,
                                  .kind = e.kind,
                                  .defaultValue = e.defaultValue,
                                  .min = e.min,
                                  .max = e.max,
                                  .enumLabels = e.options,
                                  .uiHint = e.uiHint};
      EXPECT_EQ(d->params[i], expected);
    }
  }
}

}  // namespace
}  // namespace velto::nodes
