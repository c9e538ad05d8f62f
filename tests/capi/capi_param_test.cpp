// velto_patch_set_param and the value forms it shares with the panel model.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capi/param_values.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "tests/capi/capi_panel_support.h"
#include "tests/capi/capi_test_nodes.h"

namespace velto::capi {
namespace {

using runtime::ParamValue;
using testing::ErrorPtr;
using testing::node;
using testing::patchDocument;

constexpr long long kMaxLL = std::numeric_limits<long long>::max();
constexpr long long kMinLL = std::numeric_limits<long long>::min();

// The type is compared before the value, so an int 4 never equals a float 4.0 and a wrong
// conversion shows up. Colours get a small tolerance because r, g and b may have gone through the
// sRGB curve; alpha is not converted and must match exactly.
bool sameValue(ParamValue const& a, ParamValue const& b) {
  if (a.index() != b.index()) return false;
  if (auto const* ca = std::get_if<core::Color>(&a)) {
    auto const& cb = std::get<core::Color>(b);
    return std::fabs(ca->r - cb.r) < 1e-6f && std::fabs(ca->g - cb.g) < 1e-6f && std::fabs(ca->b - cb.b) < 1e-6f &&
           ca->a == cb.a;
  }
  return a == b;
}

// Passing true prints a colour's stored numbers without converting them, so a failure message
// shows what was compared.
std::string describe(ParamValue const& v) { return paramValueToJson(true, v).dump(); }

core::Curve curve(std::vector<core::CurvePoint> points) { return core::Curve(std::move(points)); }

// Each test gets a freshly loaded patch, so values set in one don't reach another.
class SetParamTest : public ::testing::Test {
 protected:
  SetParamTest() : patch_(testing::loadPanelPatch(patchDocument(node(1, "test.capi.params")))) {
    id_ = patch_->fileNodeIds.at(1);
  }

  // The call's code and message ("" without a record).
  std::pair<int, std::string> set(std::string const& key, char const* json, std::uint64_t id = 0) {
    velto_error* err = nullptr;
    // An id of 0 stands for the fixture's own node; other ids are passed on as they are.
    int const code = velto_patch_set_param(patch_.get(), id == 0 ? id_ : id, key.c_str(), json, &err);
    // Takes the record over so that it is freed on return; the message is copied into the result
    // before that happens.
    ErrorPtr owned(err);
    if (code != 0) {
      EXPECT_NE(err, nullptr);
      if (err != nullptr) {
        EXPECT_EQ(err->code, code);
      }
    }
    return {code, err != nullptr ? std::string(err->message) : std::string()};
  }

  // The optional is dereferenced without a check, so the key must be one the node has.
  ParamValue value(std::string const& key) const { return *patch_->graph->param(id_, key); }

  std::unique_ptr<velto_patch> patch_;
  std::uint64_t id_ = 0;
};

TEST_F(SetParamTest, AcceptedValuesAreConvertedAndBounded) {
  struct Case {
    char const* key;
    char const* json;
    ParamValue stored;
  };
  // From the sRGB curve: ((0.5 + 0.055) / 1.055) ^ 2.4 is about 0.21404.
  float const half = 0.21404114f;  // sRGB 0.5 decoded
  // Floats are clamped, so 7 becomes 1.0 for "unit". Ints are rounded with halves away from zero
  // and then clamped: 2.5 gives 3, -2.5 gives -3, and 9.7 gives 10 and then 5. Unbounded ints stop
  // at the limits of long long. Linear colours are decoded with the sign mirrored, so -0.5 becomes
  // -0.214; a missing alpha is 1 and numbers after the fourth are ignored. Components too large
  // for a float stop at its largest finite value.
  std::vector<Case> const cases = {
      {"unit", "7", 1.0},
      {"unit", "-3", 0.0},
      {"unit", " 0.25 ", 0.25},
      {"free", "-1e300", -1e300},
      {"count", "2.5", 3LL},
      {"count", "-2.5", -3LL},
      {"count", "4", 4LL},
      {"count", "9.7", 5LL},
      {"count", "1e300", 5LL},
      {"big", "1e300", kMaxLL},
      {"big", "-1e300", kMinLL},
      {"big", "18446744073709551615", kMaxLL},
      {"mode", "2.4", 2LL},
      {"mode", "-0.4", 0LL},
      {"mode", "1", 1LL},
      {"flag", "true", true},
      {"tint", "[1,1,1]", core::Color{1, 1, 1, 1}},
      {"tint", "[0.5,0.5,0.5,0.25]", core::Color{half, half, half, 0.25f}},
      {"tint", "[-0.5,0,1,1,9]", core::Color{-half, 0, 1, 1}},
      {"tint", R"({"r":1,"g":0,"b":0,"extra":"x"})", core::Color{1, 0, 0, 1}},
      {"tint", "[1e300,-1e300,0]",
       core::Color{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0, 1}},
      {"paint", "[1e300,0,0]", core::Color{std::numeric_limits<float>::max(), 0, 0, 1}},
      {"paint", "[0.5,0.5,0.5,0.25]", core::Color{0.5f, 0.5f, 0.5f, 0.25f}},
      {"tone", "[]", curve({})},
      {"tone", "[[0,0],[1,1]]", curve({{0, 0}, {1, 1}})},
      {"tone", R"([[1,1,7],{"x":0,"y":0.2,"z":1}])", curve({{1, 1}, {0, 0.2f}})},
      {"name", R"("Grün")", std::string("Grün")},
      {"path", R"("/tmp/x.png")", std::string("/tmp/x.png")},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.json);
    // The empty message also shows that no error record was made on success.
    EXPECT_EQ(set(c.key, c.json), (std::pair<int, std::string>{0, ""}));
    EXPECT_TRUE(sameValue(value(c.key), c.stored)) << describe(value(c.key)) << " != " << describe(c.stored);
  }
}

TEST_F(SetParamTest, RefusedValuesKeepTheOldValueAndSayWhy) {
  struct Case {
    char const* key;
    char const* json;
    int code;
    std::string message;  // a prefix for parser texts
  };
  // Code 2 means the text is not valid JSON, 6 that the value doesn't fit the parameter and 5 that
  // the parameter is unknown. An enum index is rounded and then refused rather than clamped: 2.5
  // becomes 3, outside 0 to 2, while 2.4 would pass as 2. Huge indexes saturate first, which is
  // why the message quotes the limit of long long. A fifth colour component may be any number, but
  // a string there still refuses the colour.
  std::vector<Case> const cases = {
      {"unit", "1 2", 2, "ungültiges JSON: "},
      {"unit", "", 2, "ungültiges JSON: "},
      {"unit", "[1,", 2, "ungültiges JSON: "},
      {"unit", "1e999", 2, "ungültiges JSON: "},
      {"unit", "true", 6, "erwartet eine Zahl (float)"},
      {"count", R"("3")", 6, "erwartet eine Ganzzahl (int)"},
      {"mode", "2.5", 6, "Enum-Index 3 liegt außerhalb des gültigen Bereichs [0, 2]"},
      {"mode", "-0.5", 6, "Enum-Index -1 liegt außerhalb des gültigen Bereichs [0, 2]"},
      {"mode", "1e300", 6, "Enum-Index 9223372036854775807 liegt außerhalb des gültigen Bereichs [0, 2]"},
      {"mode", "-1e300", 6, "Enum-Index -9223372036854775808 liegt außerhalb des gültigen Bereichs [0, 2]"},
      {"mode", R"("1")", 6, "erwartet einen Enum-Index (int)"},
      {"flag", "1", 6, "erwartet einen Bool-Wert"},
      {"flag", R"("true")", 6, "erwartet einen Bool-Wert"},
      {"tint", "[1,0]", 6, "erwartet [r,g,b,a] oder {r,g,b,a}"},
      {"tint", R"({"r":1,"g":0})", 6, "erwartet [r,g,b,a] oder {r,g,b,a}"},
      {"tint", R"({"r":1,"g":0,"b":"0"})", 6, "erwartet [r,g,b,a] oder {r,g,b,a}"},
      {"tint", R"({"r":1,"g":0,"b":0,"a":null})", 6, "erwartet [r,g,b,a] oder {r,g,b,a}"},
      {"tint", "0.5", 6, "erwartet [r,g,b,a] oder {r,g,b,a}"},
      {"tint", R"([1,0,0,"x"])", 6, "erwartet ein Array [r,g,b,a] aus Zahlen"},
      {"tint", R"([1,0,0,1,"x"])", 6, "erwartet ein Array [r,g,b,a] aus Zahlen"},
      {"tone", R"({"x":0,"y":0})", 6, "erwartet ein Array von Kurvenpunkten"},
      {"tone", "[[0]]", 6, "erwartet [x,y]- oder {x,y}-Kurvenpunkte"},
      {"tone", R"([{"x":0}])", 6, "erwartet [x,y]- oder {x,y}-Kurvenpunkte"},
      {"tone", R"([{"x":"0","y":1}])", 6, "erwartet [x,y]- oder {x,y}-Kurvenpunkte"},
      {"tone", "[[0,true]]", 6, "erwartet [x,y]- oder {x,y}-Kurvenpunkte"},
      {"name", "5", 6, "erwartet einen String"},
      {"path", "null", 6, "erwartet einen String"},
      {"unit", "null", 6, "erwartet eine Zahl (float)"},
      {"count", "null", 6, "erwartet eine Ganzzahl (int)"},
      {"mode", "null", 6, "erwartet einen Enum-Index (int)"},
      {"flag", "null", 6, "erwartet einen Bool-Wert"},
      {"tint", "null", 6, "erwartet [r,g,b,a] oder {r,g,b,a}"},
      {"tone", "null", 6, "erwartet ein Array von Kurvenpunkten"},
      {"name", "null", 6, "erwartet einen String"},
      {"nope", "1", 5, "Unbekannter Parameter: nope"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.json);
    // The unknown parameter "nope" has no value, so 0.0 stands in on both sides and the comparison
    // below still holds.
    ParamValue const before = patch_->graph->param(id_, c.key).value_or(ParamValue(0.0));
    auto const [code, message] = set(c.key, c.json);
    EXPECT_EQ(code, c.code);
    if (c.code == 2) {
      // Only the start of a parser message is fixed; the size check makes sure some detail follows
      // it.
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(sameValue(patch_->graph->param(id_, c.key).value_or(ParamValue(0.0)), before));
  }
}

// An unknown node gives code 4 although the parameter name and the value would be fine.
TEST_F(SetParamTest, ArgumentsAndNodesAreCheckedFirst) {
  EXPECT_EQ(set("unit", "0.5", 999999), (std::pair<int, std::string>{4, "Unbekannter Node: 999999"}));
  struct Case {
    velto_patch* patch;
    char const* name;
    char const* json;
  };
  // Each case sets exactly one of the three pointers to null, and all of them share one message.
  for (Case const& c : {Case{nullptr, "unit", "1"}, Case{patch_.get(), nullptr, "1"}, Case{patch_.get(), "unit", nullptr}}) {
    velto_error* err = nullptr;
    EXPECT_EQ(velto_patch_set_param(c.patch, id_, c.name, c.json, &err), 1);
    ErrorPtr owned(err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "patch/name/value_json darf nicht NULL sein");
    // The error pointer is optional: the code is the same when no record is wanted.
    EXPECT_EQ(velto_patch_set_param(c.patch, id_, c.name, c.json, nullptr), 1);
  }
  // A successful call leaves a record already there alone.
  velto_error sentinel{99, "alt"};
  // The record lives on the stack, so it must not be handed to ErrorPtr, which would try to free
  // it.
  velto_error* err = &sentinel;
  EXPECT_EQ(velto_patch_set_param(patch_.get(), id_, "unit", "0.75", &err), 0);
  EXPECT_EQ(err, &sentinel);
}

// This text parameter describes the node's input ports, so a well-formed JSON string can still be
// refused for its content. The refusal has the same code 6 as a wrong type, and the old text must
// survive it.
TEST(SetParamPortListTest, ARefusedPortListFailsAndKeepsTheOldText) {
  std::unique_ptr<velto_patch> patch = testing::loadPanelPatch(patchDocument(node(1, "velto.text.template")));
  std::uint64_t const id = patch->fileNodeIds.at(1);
  runtime::ParamValue const before = *patch->graph->param(id, "inputs");
  velto_error* err = nullptr;
  EXPECT_EQ(velto_patch_set_param(patch.get(), id, "inputs", R"("a:nosuchtype")", &err), 6);
  ErrorPtr owned(err);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, 6);
  EXPECT_NE(std::string(err->message), "");
  EXPECT_EQ(*patch->graph->param(id, "inputs"), before);
  // A valid list is taken and rebuilds the ports.
  EXPECT_EQ(velto_patch_set_param(patch.get(), id, "inputs", R"("a:text; b:scalar; c:integer")", nullptr), 0);
  // Three entries in the list give three inputs, read from the descriptor of this node in the
  // graph.
  EXPECT_EQ(patch->graph->nodeDescriptor(id)->inputs.size(), 3u);
}

TEST(ParamValueJsonTest, WireFormsOfStoredValues) {
  struct Case {
    bool srgbColor;
    ParamValue value;
    std::string json;
  };
  // With the flag true a colour is written as stored; with false r, g and b are encoded to sRGB.
  // Black stays 0.0 under both, and its alpha of 0.5 shows that alpha is not encoded. The
  // fractions are exact in binary, so the float values print without extra digits.
  std::vector<Case> const cases = {
      {false, 0.5, "0.5"},
      {false, 7LL, "7"},
      {false, true, "true"},
      {false, std::string("ä"), "\"ä\""},
      {true, core::Color{0.25f, 0.5f, 1.0f, 0.5f}, "[0.25,0.5,1.0,0.5]"},
      {false, core::Color{0.0f, 0.0f, 0.0f, 0.5f}, "[0.0,0.0,0.0,0.5]"},
      {false, curve({{0, 0}, {1, 0.5f}}), R"([{"x":0.0,"y":0.0},{"x":1.0,"y":0.5}])"},
  };
  for (Case const& c : cases) EXPECT_EQ(compactJson(paramValueToJson(c.srgbColor, c.value)), c.json);
  // A linear 0.214 reads back as about 0.5.
  nlohmann::json const shown = paramValueToJson(false, core::Color{0.214041f, 0.214041f, 0.214041f, 1.0f});
  EXPECT_NEAR(shown[0].get<double>(), 0.5, 1e-5);
  EXPECT_EQ(shown[3].get<double>(), 1.0);
  // Linear values of stored colours.
  core::Color const linear = colorToLinear(true, core::Color{0.5f, -0.5f, 1.0f, 0.3f});
  EXPECT_NEAR(linear.r, 0.214041f, 1e-6f);
  EXPECT_NEAR(linear.g, -0.214041f, 1e-6f);
  EXPECT_EQ(linear.a, 0.3f);
  EXPECT_EQ(colorToLinear(false, core::Color{0.5f, 0.5f, 0.5f, 1.0f}).r, 0.5f);
}

TEST(SaturatedNumbersTest, HugeNumbersSaturateInsteadOfOverflowing) {
  using nlohmann::json;
  struct Case {
    json number;
    bool round;
    std::int32_t expected;
  };
  // Without rounding the fraction is cut towards zero, so -300.9 gives -300; with it halves go
  // away from zero, so -2.5 gives -3. Integers are limited too, including the largest unsigned
  // 64-bit one, which would turn into -1 if it were first cast to a signed type. The lowest value
  // is written as a subtraction because 2147483648 alone doesn't fit a 32-bit int.
  std::vector<Case> const cases = {
      {json(300.9), false, 300},   {json(-300.9), false, -300}, {json(49.5), true, 50},
      {json(-2.5), true, -3},      {json(1e300), false, 2147483647}, {json(-1e300), true, -2147483647 - 1},
      {json(5000000000LL), false, 2147483647}, {json(18446744073709551615ULL), false, 2147483647},
  };
  for (Case const& c : cases) EXPECT_EQ(saturatedInt32(c.number, c.round), c.expected) << c.number.dump();
}

}  // namespace
}  // namespace velto::capi
