// The panel layout document: reading, upgrading, fixing up and writing back,
// widget attributes, base64 and the automatic layout.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capi/param_values.h"
#include "capi/ui_document.h"

namespace velto::capi {
namespace {

using nlohmann::json;

// Reading comes before writing, so an expected value has to survive both parseUiBlock and
// writeUiBlock. Tests that need the state in between, such as the reset parents, call parseUiBlock
// themselves. The text must be valid JSON, because json::parse throws on a syntax error before the
// reader is reached.
json roundTrip(std::string const& ui) { return writeUiBlock(parseUiBlock(json::parse(ui))); }

TEST(UiDocumentTest, TheDefaultBlockIsWrittenExactly) {
  // The comparison is made on text, not on json values, so key order and spacing count here. The
  // keys stand in alphabetical order at each level, and adding a default key to the writer means
  // adding it at its sorted place in this literal.
  std::string const expected =
      R"({"assets":{},"elements":[],"layout":{"align":"stretch","direction":"vertical","gap":"md",)"
      R"("justify":"start","mode":"stack","padding":"lg","wrap":false},"minWidth":240,)"
      R"("style":{"template":"orbisalDark"},"stylePresets":[],"version":3})";
  EXPECT_EQ(compactJson(writeUiBlock(UiPanel{})), expected);
  // A block that is null, an array or a number is read like an empty object: the reader falls back
  // to the full defaults instead of throwing.
  for (char const* ui : {"null", "[1,2]", "{}", "7"}) EXPECT_EQ(compactJson(roundTrip(ui)), expected) << ui;
}

TEST(UiDocumentTest, KeysReadWithTheirDefaultsClampsAndUpgrades) {
  struct Case {
    std::string ui;
    // A JSON pointer into the written document, not into the input. That is how an upgrade shows:
    // panelWidth goes in and /minWidth is looked up.
    std::string pointer;
    std::optional<json> written;  // nothing: the key is not written
  };
  // Numbers are truncated, then held in range: 300.9 gives 300, 100 gives 160, 5000 and 1e300 give
  // 1200. A value of the wrong type is not converted, so "300" yields the default 240. Below
  // version 3, panelWidth stands in for a missing minWidth, and the layout starts as free with no
  // padding. A version of 1e300 counts as current and -1e300 as old. In an element style, huge
  // values saturate at the int32 limits, while a negative fontSize or radius in the panel style is
  // dropped altogether.
  std::vector<Case> const cases = {
      {R"({"minWidth":100})", "/minWidth", 160},
      {R"({"minWidth":5000})", "/minWidth", 1200},
      {R"({"minWidth":300.9})", "/minWidth", 300},
      {R"({"minWidth":"300"})", "/minWidth", 240},
      {R"({"minWidth":1e300})", "/minWidth", 1200},
      {R"({"minWidth":-1e300})", "/minWidth", 160},
      {R"({"version":2,"panelWidth":320})", "/minWidth", 320},
      {R"({"version":2,"panelWidth":320})", "/version", 3},
      {R"({"version":2,"panelWidth":320})", "/layout/mode", "free"},
      {R"({"version":2,"panelWidth":320})", "/layout/padding", "none"},
      {R"({"version":2,"panelWidth":320,"minWidth":500})", "/minWidth", 500},
      {R"({"version":1e300,"panelWidth":320})", "/minWidth", 240},
      {R"({"version":-1e300,"panelWidth":320})", "/minWidth", 320},
      {R"({"version":3,"panelWidth":320})", "/minWidth", 240},
      {R"({"style":{"template":"other","fontSize":-4,"radius":-7}})", "/style", json{{"template", "orbisalDark"}}},
      {R"({"style":{"template":"photoshop","fontSize":1e300,"radius":0,"background":"#111","accent":5,"x":1}})",
       "/style", json{{"template", "photoshop"}, {"fontSize", 2147483647}, {"radius", 0}, {"background", "#111"}}},
      {R"({"layout":{"gap":"huge","align":"middle","wrap":"yes","padding":"xs","justify":"space-between",)"
       R"("direction":"horizontal"}})",
       "/layout",
       json{{"align", "stretch"}, {"direction", "horizontal"}, {"gap", "md"}, {"justify", "space-between"},
            {"mode", "stack"}, {"padding", "xs"}, {"wrap", false}}},
      {R"({"elements":[{"id":3,"type":"heading","text":"A","size":3}]})", "/elements/0",
       json{{"id", 3}, {"type", "heading"}, {"text", "A"}, {"size", 1}, {"frame", {{"h", 8}, {"w", 8}, {"x", 0}, {"y", 0}}}}},
      {R"({"elements":[{"type":"divider","frame":{"x":-5,"y":1e300,"w":-1e300,"h":20.9},"width":"hug","height":"x"}]})",
       "/elements/0",
       json{{"id", 0}, {"type", "divider"}, {"width", "hug"},
            {"frame", {{"x", 0}, {"y", 2147483647}, {"w", 8}, {"h", 20}}}}},
      {R"({"version":2,"elements":[{"id":1,"type":"groupframe","title":"G"}]})", "/elements/0",
       json{{"id", 1}, {"type", "container"}, {"title", "G"}, {"width", "fixed"}, {"height", "fixed"},
            {"frame", {{"h", 8}, {"w", 8}, {"x", 0}, {"y", 0}}}, {"style", {{"borderWidth", 1}}},
            {"layout", {{"align", "stretch"}, {"direction", "vertical"}, {"gap", "md"}, {"justify", "start"},
                        {"mode", "free"}, {"padding", "none"}, {"wrap", false}}}}},
      {R"({"elements":[{"id":9,"type":"slider3d","parent":1,"foo":[1,2],"frame":5}]})", "/elements/0",
       json::parse(R"({"id":9,"type":"slider3d","parent":1,"foo":[1,2],"frame":5})")},
      {R"({"elements":[{"id":1,"type":"control","nodeId":"42","param":"p"}]})", "/elements/0/nodeId", "42"},
      {R"({"elements":[{"id":1,"type":"control","nodeId":42,"param":"p"}]})", "/elements/0/nodeId", "42"},
      {R"({"elements":[{"id":1,"type":"control","nodeId":-1}]})", "/elements/0/nodeId", "0"},
      {R"({"elements":[{"id":1,"type":"control","nodeId":"abc"}]})", "/elements/0/nodeId", "0"},
      {R"({"elements":[{"id":1,"type":"control","nodeId":" 7x"}]})", "/elements/0/nodeId", "7"},
      {R"({"elements":[{"id":1,"type":"control","nodeId":"-3"}]})", "/elements/0/nodeId", "0"},
      {R"({"elements":[{"id":1,"type":"control","nodeId":"99999999999999999999"}]})", "/elements/0/nodeId", "0"},
      {R"({"elements":[{"id":1,"type":"control","nodeId":4.0}]})", "/elements/0/nodeId", "0"},
      {R"({"elements":[{"id":1,"type":"control","showValue":"no"}]})", "/elements/0/showValue", true},
      {R"({"elements":[{"id":1,"type":"label","style":{"borderWidth":2.9,"borderColor":5,"shadow":{"x":1}}}]})",
       "/elements/0/style", json{{"borderWidth", 2}, {"shadow", {{"x", 1}}}}},
      {R"({"elements":[{"id":1,"type":"label","style":{"padding":1e300,"borderWidth":-1e300}}]})",
       "/elements/0/style", json{{"padding", 2147483647}, {"borderWidth", -2147483647 - 1}}},
      {R"({"elements":[{"id":1,"type":"label","style":{}}]})", "/elements/0/style", std::nullopt},
      {R"({"elements":[{"id":1,"type":"section","collapsed":true},{"id":2,"type":"container","collapsed":true}]})",
       "/elements/0/collapsed", true},
      {R"({"elements":[{"id":2,"type":"container","collapsed":true}]})", "/elements/0/collapsed", std::nullopt},
      {R"({"elements":[{"id":2,"type":"tabs","activeTab":2}]})", "/elements/0/activeTab", 2},
      {R"({"elements":[{"id":2,"type":"tabs","activeTab":-4}]})", "/elements/0/activeTab", std::nullopt},
      {R"({"elements":[{"id":2,"type":"tabs"}]})", "/elements/0/layout/gap", "none"},
      {R"({"elements":[{"id":2,"type":"section"}]})", "/elements/0/layout/padding", "sm"},
      {R"({"elements":[{"id":2,"type":"button","title":"T","titleEn":"E","help":"H"}]})", "/elements/0/title", "T"},
      {R"({"elements":[{"id":2,"type":"button","title":"T","titleEn":"E","help":"H"}]})", "/elements/0/helpEn",
       std::nullopt},
      {R"({"elements":[5,{"id":2,"type":"label","text":"x"}]})", "/elements/0/id", 2},
      {R"({"assets":{"a":{"mime":"image/png","data":" Q U\nJD=\t$*"},"b":5,"c":{"data":"QQ=="}}})", "/assets",
       json{{"a", {{"mime", "image/png"}, {"data", "QUJD"}}}, {"c", {{"mime", ""}, {"data", "QQ=="}}}}},
      {R"({"presets":[{"id":"p1","values":[]},{"id":7,"values":[]},{"values":[]},{"id":"p2","values":{}}]})",
       "/presets", json::parse(R"([{"id":"p1","values":[]}])")},
      {R"({"presets":[{"id":7,"values":[]}]})", "/presets", std::nullopt},
      {R"({"stylePresets":[{"name":"x"},5,{"style":{"radius":3}}]})", "/stylePresets",
       json::parse(R"([{"name":"x","style":{}},{"name":"","style":{"radius":3}}])")},
  };
  for (Case const& c : cases) {
    // The input and the pointer identify the failing row, since many rows share the same pointer.
    SCOPED_TRACE(c.ui + " " + c.pointer);
    json const written = roundTrip(c.ui);
    json::json_pointer const pointer(c.pointer);
    // An empty expectation means the key must be absent; a key written as null or with a default
    // value would fail. Such rows cover an empty style, a negative activeTab and a presets list in
    // which no entry has both a text id and an array of values.
    if (!c.written) {
      EXPECT_FALSE(written.contains(pointer)) << written.dump();
    } else {
      // This has to be an ASSERT, because at() below throws when the pointer leads nowhere.
      ASSERT_TRUE(written.contains(pointer)) << written.dump();
      // Values are compared as json, so key order inside objects does not matter, but the kind
      // does: a nodeId is expected as the text "42", and the number 42 would not match.
      EXPECT_EQ(written.at(pointer), *c.written);
    }
  }
}

TEST(UiDocumentTest, TabsAndParentsAreFixedUp) {
  // The ids run from 1 to 14 in array order, so element i has id i + 1. Each entry stands for one
  // situation: 2 and 13 are tabs outside a tabs element, 5 and 14 sit under a control, 7 and 8
  // name each other, 9 names itself, 10 sits directly in a tabs element and 12 names a missing id.
  std::string const ui = R"({"elements":[
      {"id":1,"type":"container"},
      {"id":2,"type":"tab","parent":1},
      {"id":3,"type":"tabs"},
      {"id":4,"type":"tab","parent":3},
      {"id":5,"type":"control","parent":6},
      {"id":6,"type":"control"},
      {"id":7,"type":"container","parent":8},
      {"id":8,"type":"container","parent":7},
      {"id":9,"type":"label","parent":9},
      {"id":10,"type":"label","parent":3},
      {"id":11,"type":"label","parent":4},
      {"id":12,"type":"label","parent":99},
      {"id":13,"type":"tab"},
      {"id":14,"type":"mystery","parent":6}]})";
  struct Expect {
    UiElementType type;
    std::int32_t parent;
  };
  // A parent that cannot hold the element becomes 0, the top level. The loop of 7 and 8 is cut at
  // one place only: 7 moves to the top and 8 stays inside it. Label 11 keeps parent 4 because a
  // tab may hold it, while label 10 may not sit in the tabs element itself. Element 2 changes its
  // type to container but keeps parent 1.
  std::vector<Expect> const expected = {
      {UiElementType::Container, 0}, {UiElementType::Container, 1}, {UiElementType::Tabs, 0},
      {UiElementType::Tab, 3},       {UiElementType::Control, 0},   {UiElementType::Control, 0},
      {UiElementType::Container, 0}, {UiElementType::Container, 7}, {UiElementType::Label, 0},
      {UiElementType::Label, 0},     {UiElementType::Label, 4},     {UiElementType::Label, 0},
      {UiElementType::Container, 0}, {UiElementType::Unknown, 0},
  };
  UiPanel const panel = parseUiBlock(json::parse(ui));
  // The loop indexes both lists with the same i, so the sizes must agree before it starts.
  ASSERT_EQ(panel.elements.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(panel.elements[i].type, expected[i].type) << "element " << i + 1;
    EXPECT_EQ(panel.elements[i].parent, expected[i].parent) << "element " << i + 1;
  }
  // The tab under a container is written as a container; the unknown element
  // comes back as it was, its parent included.
  json const written = writeUiBlock(panel);
  EXPECT_EQ(written["elements"][1]["type"], "container");
  // In the parsed panel this element has parent 0, yet 6 is written. The writer therefore has to
  // emit the element as it was read rather than rebuild it from the fixed-up fields.
  EXPECT_EQ(written["elements"][13], json::parse(R"({"id":14,"type":"mystery","parent":6})"));
}

// The panel is checked directly because the writer turns ids into text, which would hide whether
// the number itself was held correctly.
TEST(UiDocumentTest, ControlNodeIdsAreReadFromNumbersAndDecimalTexts) {
  UiPanel const panel = parseUiBlock(json::parse(
      R"({"elements":[{"type":"control","nodeId":"42"},{"type":"control","nodeId":42},)"
      R"({"type":"control","nodeId":18446744073709551615},{"type":"control","nodeId":-1}]})"));
  ASSERT_EQ(panel.elements.size(), 4u);
  EXPECT_EQ(panel.elements[0].nodeId, 42u);
  EXPECT_EQ(panel.elements[1].nodeId, 42u);
  // This is the largest 64-bit unsigned value. It would not survive a detour through double or a
  // signed integer, so the number has to be read as unsigned.
  EXPECT_EQ(panel.elements[2].nodeId, 18446744073709551615u);
  EXPECT_EQ(panel.elements[3].nodeId, 0u);
}

TEST(UiDocumentTest, WidgetAttributesFollowTheirTables) {
  struct Case {
    UiElementType type;
    std::string key;
    json value;
    // What sanitizeUiAttribute returns: the value to store, possibly adjusted, or nothing when the
    // attribute is refused for this type.
    std::optional<json> kept;
  };
  using T = UiElementType;
  std::vector<Case> const cases = {
      {T::Button, "action", "reset", "reset"},
      {T::Button, "action", "Reset", std::nullopt},
      {T::Button, "scope", "section", "section"},
      {T::Button, "variant", "loud", std::nullopt},
      {T::Button, "variant", "quiet", "quiet"},
      {T::Button, "mode", "hold", "hold"},
      {T::Opacity, "value", 150, 100},
      {T::Opacity, "value", -3, 0},
      {T::Opacity, "value", 49.5, 50},
      {T::Opacity, "value", 1e300, 100},
      {T::Opacity, "value", -1e300, 0},
      {T::Opacity, "value", "80", std::nullopt},
      {T::Icon, "size", 8, 12},
      {T::Icon, "size", 200, 96},
      {T::Icon, "icon", "star", "star"},
      {T::Icon, "icon", "histogram", "histogram"},
      {T::Icon, "icon", "Star", std::nullopt},
      {T::Icon, "icon", "rocket", std::nullopt},
      {T::Icon, "icon", "", std::nullopt},
      {T::Link, "url", "https://example.org/a", "https://example.org/a"},
      {T::Link, "url", "http://example.org", "http://example.org"},
      {T::Link, "url", "ftp://example.org", std::nullopt},
      {T::Link, "url", "HTTPS://example.org", std::nullopt},
      {T::Link, "url", " https://example.org", std::nullopt},
      {T::Link, "url", "javascript:alert(1)", std::nullopt},
      {T::Histogram, "channel", "luma", "luma"},
      {T::Histogram, "url", "https://example.org", std::nullopt},
      {T::Status, "showProgress", true, true},
      {T::Status, "showProgress", 1, std::nullopt},
      {T::ApplyOptions, "showAllDocuments", false, false},
      {T::Control, "name", "Ebene", "Ebene"},
      {T::Control, "name", "", std::nullopt},
      {T::Control, "hidden", true, true},
      {T::Control, "locked", "yes", std::nullopt},
      {T::Control, "variant", "primary", std::nullopt},
      {T::Intro, "title", "Hallo", std::nullopt},
      {T::Button, "text", "OK", std::nullopt},
      {T::Container, "title", "T", std::nullopt},
      {T::Presets, "text", "x", std::nullopt},
      {T::Heading, "size", 2, std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(uiElementTypeName(c.type) + " " + c.key + " = " + c.value.dump());
    EXPECT_EQ(sanitizeUiAttribute(c.type, c.key, c.value), c.kept);
  }
  // Through the document: kept attributes are written back as they were taken.
  json const written = roundTrip(
      R"({"elements":[{"id":1,"type":"button","action":"reset","scope":"section","variant":"loud","text":"Zurück"}]})");
  // The refused variant "loud" is missing, while text, which the attribute function does not
  // accept for a button, is still written. The frame appears although the input has none, filled
  // with its defaults.
  EXPECT_EQ(written["elements"][0],
            json::parse(R"({"id":1,"type":"button","action":"reset","scope":"section","text":"Zurück",)"
                        R"("frame":{"h":8,"w":8,"x":0,"y":0}})"));
}

TEST(UiDocumentTest, Base64EncodesWithPaddingAndDecodesForgivingly) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The length 3 is given explicitly because the bytes contain a zero, at which a plain C string
  // would end after one byte. The three bytes ff 00 80 split into the six-bit values 63, 48, 2 and
  // 0, which are written as "/wCA".
  std::vector<Case> const encoded = {{"ABC", "QUJD"}, {"AB", "QUI="}, {"A", "QQ=="}, {"", ""},
                                     {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (Case const& c : encoded) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
  }
  // Characters outside the alphabet are skipped, and so is padding in the middle: "QU=JD==" is
  // read as "QUJD". Missing padding is accepted, with leftover bits dropped: "QUI" holds 18 bits
  // and gives two bytes, while a lone "Q" holds 6 and gives none. The literal is split before "D"
  // because D is a hex digit and would otherwise become part of the \x80 escape.
  std::vector<Case> const decoded = {{"ABC", "Q U\tJ\r\nD"}, {"ABC", "QU=JD=="}, {"ABC", "Q*U!J\x80" "D"},
                                     {"AB", "QUI"},          {"A", "QQ"},        {"", "Q"},
                                     {"", "===="}};
  for (Case const& c : decoded) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  std::string const long_(300, 'x');
  EXPECT_EQ(base64Decode(base64Encode(long_)), long_);
}

ControlSpec spec(std::uint64_t node, std::string param, std::string group = "", std::string type = "float",
                 std::string nodeType = "velto.test.node", std::string label = "") {
  // ControlSpec is filled by position and takes the label before the group, the reverse of this
  // helper's parameters. Both are strings, so a swapped pair would compile.
  return ControlSpec{node, std::move(param), std::move(label), std::move(group), std::move(type), std::move(nodeType)};
}

struct Placed {
  std::int32_t id;
  UiElementType type;
  std::int32_t parent;
  // Containers are recognised by their title and other elements by their param, so one column
  // serves both.
  std::string paramOrTitle;
  std::string widget;
  std::int32_t h;
};

void expectElements(UiPanel const& panel, std::vector<Placed> const& expected) {
  ASSERT_EQ(panel.elements.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    UiElement const& e = panel.elements[i];
    SCOPED_TRACE("element " + std::to_string(i));
    EXPECT_EQ(e.id, expected[i].id);
    EXPECT_EQ(e.type, expected[i].type);
    EXPECT_EQ(e.parent, expected[i].parent);
    EXPECT_EQ(e.type == UiElementType::Container ? e.title : e.param, expected[i].paramOrTitle);
    EXPECT_EQ(e.widget, expected[i].widget);
    EXPECT_EQ(e.h, expected[i].h);
    // The width is the same for containers, for the controls inside them and for controls at the
    // top level, so Placed has no column for it.
    EXPECT_EQ(e.w, 320);
  }
}

TEST(UiLayoutTest, GroupsBecomeContainersInOrder) {
  using T = UiElementType;
  // Neighbouring specs with the same group share one container, which takes its id before its
  // children: T becomes 2, then b and c become 3 and 4. The empty group of d leads back to the top
  // level.
  expectElements(layoutControls({spec(1, "a"), spec(1, "b", "T"), spec(1, "c", "T"), spec(1, "d")}),
                 {{1, T::Control, 0, "a", "", 56},
                  {2, T::Container, 0, "T", "", 120},
                  {3, T::Control, 2, "b", "", 56},
                  {4, T::Control, 2, "c", "", 56},
                  {5, T::Control, 0, "d", "", 56}});
  // Only an unbroken run shares a container. When T returns after U it gets a second container
  // with the same title, which keeps the controls in their given order.
  expectElements(layoutControls({spec(1, "a", "T"), spec(1, "b", "U"), spec(1, "c", "T")}),
                 {{1, T::Container, 0, "T", "", 120},
                  {2, T::Control, 1, "a", "", 56},
                  {3, T::Container, 0, "U", "", 120},
                  {4, T::Control, 3, "b", "", 56},
                  {5, T::Container, 0, "T", "", 120},
                  {6, T::Control, 5, "c", "", 56}});
  UiPanel const grouped = layoutControls({spec(1, "a", "T")});
  EXPECT_EQ(grouped.elements[0].layout.padding, "sm");
  // An empty list of controls gives a panel that is written exactly like a default one.
  EXPECT_EQ(writeUiBlock(layoutControls({})), writeUiBlock(UiPanel{}));
}

TEST(UiLayoutTest, XyPadAxesPairIntoOnePad) {
  using T = UiElementType;
  std::string const pad = "velto.control.xypad";
  // y then x: one pad at the y record's place, taken from the x record.
  UiPanel const yx = layoutControls(
      {spec(7, "y", "", "float", pad, "Y-Achse"), spec(1, "k"), spec(7, "x", "G", "float", pad, "X-Achse")});
  // The pad comes first because the y record did, ahead of k, but its param, label and group come
  // from the x record. That is why container G is opened although the y record has no group. The x
  // record at the end of the list is used up and leaves no element of its own.
  expectElements(yx, {{1, T::Container, 0, "G", "", 120}, {2, T::Control, 1, "x", "xypad", 200},
                      {3, T::Control, 0, "k", "", 56}});
  EXPECT_EQ(yx.elements[1].label, "X-Achse");
  // x, x, y: a pad from the first x and the y, and one from the other x.
  expectElements(layoutControls({spec(7, "x", "", "float", pad), spec(7, "x", "", "float", pad),
                                 spec(7, "y", "", "float", pad)}),
                 {{1, T::Control, 0, "x", "xypad", 200}, {2, T::Control, 0, "x", "xypad", 200}});
  // A lone y, an axis of another node, "X" and another node type stay apart.
  expectElements(layoutControls({spec(7, "y", "", "float", pad), spec(8, "x", "", "float", pad),
                                 spec(7, "X", "", "float", pad), spec(9, "x", "", "float", "velto.control.knob")}),
                 {{1, T::Control, 0, "y", "xypad", 200}, {2, T::Control, 0, "x", "xypad", 200},
                  {3, T::Control, 0, "X", "", 56}, {4, T::Control, 0, "x", "", 56}});
}

TEST(UiLayoutTest, HeightsFollowTheParameterKind) {
  struct Case {
    std::string type;
    std::int32_t h;
  };
  std::vector<Case> const cases = {{"bool", 32},  {"color", 32}, {"curve", 160}, {"float", 56}, {"int", 56},
                                   {"enum", 56},  {"file", 56},  {"string", 56}, {"unknown", 56}};
  // Only bool, color and curve have heights of their own; a type without one, such as "unknown",
  // gets 56.
  for (Case const& c : cases) {
    // The counter is set anew for each case. makeControlElement gives the element the current
    // value and moves the counter on by one, so 4 is used and 5 is left for the next element.
    std::int32_t nextId = 4;
    UiElement const e = makeControlElement(nextId, spec(3, "p", "", c.type), false, 2);
    EXPECT_EQ(e.h, c.h) << c.type;
    EXPECT_EQ(e.id, 4);
    EXPECT_EQ(nextId, 5);
    EXPECT_EQ(e.parent, 2);
    EXPECT_TRUE(e.showValue);
  }
}

}  // namespace
}  // namespace velto::capi
