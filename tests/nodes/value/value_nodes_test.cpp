// The value-only nodes run one at a time through a test context, and in a graph
// where the engine fits connected parameter values before a node reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/curve.h"
#include "core/file_data.h"
#include "engine/evaluator.h"
#include "engine/graph.h"
#include "engine/job_system.h"
#include "engine/result_cache.h"
#include "runtime/registration_lists.h"
#include "tests/support/german_locale.h"
#include "tests/support/node_test_support.h"
#include "tests/support/test_image.h"

namespace velto::nodes {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
// NaN is unequal to itself, so the tables that expect it check with std::isnan instead of an
// equality macro.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr long long kMaxInt = std::numeric_limits<long long>::max();

// Base of all tests here. GoogleTest builds a new object for each test, so each one starts with
// its own environment and freshly registered nodes.
class ValueNodes : public ::testing::Test {
 protected:
  // EXPECT, because the fatal ASSERT macros cannot be used in a constructor. After a failure here
  // the test body still runs.
  ValueNodes() { EXPECT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  // Runs a single node outside any graph. Parameters that are not named stay at the node's
  // defaults: multiply with {} gives 1.0, from 1 times 1.
  testing::NodeRun run(std::string_view typeId, const Params& params, std::vector<core::Value> inputs = {}) {
    return testing::runNode(env, typeId, std::move(inputs), params);
  }
  // Runs a node without inputs and returns one output as T. If the output does not hold exactly a
  // T, the failure is recorded and T{} returned, so the caller never dereferences null. The value
  // is returned as a copy because the run it points into ends with this function.
  template <class T>
  T out(std::string_view typeId, const Params& params, int index = 0) {
    testing::NodeRun r = run(typeId, params);
    const T* v = r.output(index).getIf<T>();
    EXPECT_NE(v, nullptr) << typeId << " output " << index;
    return v ? *v : T{};
  }

  testing::NodeTestEnv env;
};

// getIf does not convert: the integer node's output gives null when asked for a double, although
// its value would fit one.
TEST_F(ValueNodes, PlainValuesKeepTheirType) {
  EXPECT_EQ(out<double>("velto.value.scalar", {}), 0.0);
  EXPECT_EQ(out<double>("velto.value.scalar", {{"value", 2.5}}), 2.5);
  EXPECT_EQ(out<long long>("velto.value.integer", {{"value", -7LL}}), -7);
  EXPECT_TRUE(out<bool>("velto.value.bool", {{"value", true}}));
  testing::NodeRun r = run("velto.value.integer", {});
  EXPECT_EQ(r.output().type.id, env.builtin.integer.id);
  EXPECT_EQ(r.output().getIf<double>(), nullptr);
}

// Expected outputs for one input colour: linear is output 0, hex output 1, and scalars[i] is
// output i + 2. angleUnit 0 gives hues from 0 to 1, angleUnit 1 gives degrees.
struct ColorCase {
  core::Color color;
  long long angleUnit;
  std::string hex;
  std::vector<double> scalars;  // hslH … k, outputs 2 to 17
  core::Color linear;
};

// The two green cases differ in unit and alpha. The unit changes only the two hues, 120 against
// 1/3, and alpha does not enter the hex text. The mid grey shows both conversions: 0.5 * 255 =
// 127.5 becomes 128, hex 80, while the linear colour has 0.214, the sRGB curve undone.
TEST_F(ValueNodes, ColorWheelOutputs) {
  const ColorCase cases[] = {
      {{1, 0, 0, 1}, 0, "#FF0000", {0, 1, 0.5, 0, 1, 1, 53.24, 80.09, 67.20, 1, 0, 0, 0, 1, 1, 0}, {1, 0, 0, 1}},
      {{0.5f, 0.5f, 0.5f, 1}, 0, "#808080", {0, 0, 0.5, 0, 0, 0.5, 53.39, 0, 0, 0.5, 0.5, 0.5, 0, 0, 0, 0.5},
       {0.214f, 0.214f, 0.214f, 1}},
      {{0, 0, 0, 1}, 0, "#000000", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 1}},
      {{0, 1, 0, 0.5f}, 1, "#00FF00", {120, 1, 0.5, 120, 1, 1, 87.73, -86.18, 83.18, 0, 1, 0, 1, 0, 1, 0},
       {0, 1, 0, 0.5f}},
      {{0, 1, 0, 1}, 0, "#00FF00", {1.0 / 3, 1, 0.5, 1.0 / 3, 1, 1, 87.73, -86.18, 83.18, 0, 1, 0, 1, 0, 1, 0},
       {0, 1, 0, 1}},
  };
  for (const ColorCase& c : cases) {
    SCOPED_TRACE(c.hex);
    testing::NodeRun r = run("velto.value.color", {{"color", c.color}, {"angleUnit", c.angleUnit}});
    ASSERT_NE(r.output(1).getString(), nullptr);
    EXPECT_EQ(*r.output(1).getString(), c.hex);
    for (std::size_t i = 0; i < c.scalars.size(); ++i) {
      const double* v = r.output(static_cast<int>(i) + 2).getIf<double>();
      ASSERT_NE(v, nullptr) << i;
      // The Lab numbers in the table are rounded to two decimals, which sets this tolerance.
      EXPECT_NEAR(*v, c.scalars[i], 0.01) << "output " << i + 2;
    }
    const core::Color* lin = r.output(0).getIf<core::Color>();
    ASSERT_NE(lin, nullptr);
    EXPECT_NEAR(lin->r, c.linear.r, 1e-3);
    EXPECT_NEAR(lin->g, c.linear.g, 1e-3);
    EXPECT_NEAR(lin->b, c.linear.b, 1e-3);
    // Alpha passes through without the sRGB conversion, so it must match exactly.
    EXPECT_EQ(lin->a, c.linear.a);
  }
}

TEST_F(ValueNodes, ColorWheelHexDigitsAndModel) {
  // Each channel is brought into 0 to 1 before it becomes two digits: 0.02 * 255 = 5.1 gives 05,
  // 1.5 gives FF and -0.3 gives 00. A NaN channel ends up as 00.
  const std::pair<core::Color, std::string> cases[] = {
      {{0.02f, 1.5f, -0.3f, 1}, "#05FF00"},
      {{std::nanf(""), 0.5f, 1, 1}, "#0080FF"},  // a connected colour can carry a NaN
  };
  for (const auto& [color, hex] : cases) {
    testing::NodeRun r = run("velto.value.color", {{"color", color}});
    EXPECT_EQ(*r.output(1).getString(), hex);
  }
  // 1.5 counts as 1 for HSB but enters CMYK unclamped; the model changes nothing.
  testing::NodeRun a = run("velto.value.color", {{"color", core::Color{0.02f, 1.5f, 0, 1}}, {"model", 2LL}});
  // Output 7 is hsbB, limited to 1. Output 17 is k, one minus the largest channel: 1 - 1.5 = -0.5.
  EXPECT_FLOAT_EQ(static_cast<float>(*a.output(7).getIf<double>()), 1.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(*a.output(17).getIf<double>()), -0.5f);
  // The same colour with the model left at its default, to compare with run a. All 18 outputs must
  // be filled in both runs; equality is checked on output 4, the HSL lightness.
  testing::NodeRun b = run("velto.value.color", {{"color", core::Color{0.02f, 1.5f, 0, 1}}});
  for (int i = 0; i < 18; ++i) EXPECT_TRUE(a.output(i).holder != nullptr && b.output(i).holder != nullptr);
  EXPECT_EQ(*a.output(4).getIf<double>(), *b.output(4).getIf<double>());
}

// Expects the same text as the grey case of the colour table: the process locale must have no
// influence on the hex digits.
TEST_F(ValueNodes, ColorHexUnderAGermanProcessLocale) {
  testing::GermanProcessLocale german;
  EXPECT_EQ(*run("velto.value.color", {{"color", core::Color{0.5f, 0.5f, 0.5f, 1}}}).output(1).getString(),
            "#808080");
}

// Parameters left out of params keep their defaults. An expected NaN means that the result has to
// be NaN.
struct MathCase {
  const char* typeId;
  Params params;
  double expected;
};

// The clamp rows pin the order of its tests. With min 1 and max 0, the value 0.5 is below min and
// gives 1, while 1.0 is not below min but above max and gives 0. Sorting the bounds first would
// break these rows. A NaN min fails its comparison, so 5 is still limited by max to 1.
TEST_F(ValueNodes, MathTable) {
  // Divide gives 0 for a divisor closer to zero than 1e-9, with 1e-9 itself still dividing; a NaN
  // divisor is passed on. Remap does not limit its result: 2.0 stays 2.0. Reversed ranges work, as
  // in 10 + 0.25 * (0 - 10) = 7.5 or (0.5 - 1) / (0 - 1) * 10 = 5. An input range of zero width
  // gives outMin, here -4.
  const MathCase cases[] = {
      {"velto.math.add", {}, 0.0},
      {"velto.math.add", {{"a", 1.5}, {"b", 2.0}}, 3.5},
      {"velto.math.subtract", {{"a", 1.5}, {"b", 2.0}}, -0.5},
      {"velto.math.multiply", {}, 1.0},
      {"velto.math.multiply", {{"a", 3.0}, {"b", -2.0}}, -6.0},
      {"velto.math.divide", {}, 0.0},
      {"velto.math.divide", {{"a", 1.0}, {"b", 0.0}}, 0.0},
      {"velto.math.divide", {{"a", 1.0}, {"b", -0.0}}, 0.0},
      {"velto.math.divide", {{"a", 1.0}, {"b", 1e-10}}, 0.0},
      {"velto.math.divide", {{"a", 1.0}, {"b", 1e-9}}, 1e9},
      {"velto.math.divide", {{"a", -6.0}, {"b", 3.0}}, -2.0},
      {"velto.math.divide", {{"a", 1.0}, {"b", kNaN}}, kNaN},
      {"velto.math.lerp", {{"a", 10.0}, {"b", 20.0}, {"t", 0.5}}, 15.0},
      {"velto.math.abs", {{"a", -2.5}}, 2.5},
      {"velto.math.abs", {{"a", kNaN}}, kNaN},
      {"velto.math.clamp", {}, 0.0},
      {"velto.math.clamp", {{"value", 0.5}, {"min", 1.0}, {"max", 0.0}}, 1.0},
      {"velto.math.clamp", {{"value", 1.0}, {"min", 1.0}, {"max", 0.0}}, 0.0},
      {"velto.math.clamp", {{"value", 2.0}, {"min", 1.0}, {"max", 0.0}}, 0.0},
      {"velto.math.clamp", {{"value", kNaN}}, kNaN},
      {"velto.math.clamp", {{"value", 5.0}, {"min", kNaN}, {"max", 1.0}}, 1.0},
      {"velto.math.remap", {}, 0.5},
      {"velto.math.remap", {{"value", 0.25}}, 0.25},
      {"velto.math.remap", {{"value", 0.25}, {"outMin", 10.0}, {"outMax", 0.0}}, 7.5},
      {"velto.math.remap", {{"value", 2.0}}, 2.0},
      {"velto.math.remap", {{"value", 9.0}, {"inMin", 3.0}, {"inMax", 3.0}, {"outMin", -4.0}}, -4.0},
      {"velto.math.remap", {{"value", 0.5}, {"inMin", 1.0}, {"inMax", 0.0}, {"outMin", 0.0}, {"outMax", 10.0}}, 5.0},
  };
  for (const MathCase& c : cases) {
    const double v = out<double>(c.typeId, c.params);
    // Comparing with a NaN would fail even for a correct result, so these rows take their own
    // branch.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(v)) << c.typeId;
    } else {
      EXPECT_DOUBLE_EQ(v, c.expected) << c.typeId << " " << c.params.size();
    }
  }
}

// Modes 0, 1 and 2 are "a > b", "a < b" and "a = b"; mode 3 lies outside the option list and gives
// false.
TEST_F(ValueNodes, CompareTable) {
  struct Case {
    double a, b;
    long long mode;
    double epsilon;
    bool expected;
  };
  // For equality the difference may be as large as epsilon: 1 and 1.0000005 differ by 5e-7 and
  // count as equal at 1e-6, 1 and 1.000002 do not. The limit is inclusive, otherwise 1 and 1 would
  // fail at epsilon 0. A NaN operand gives false in each of the three modes, even NaN against NaN.
  const Case cases[] = {
      {2, 2, 0, 1e-6, false},          {2, 2, 1, 1e-6, false},       {2, 2, 2, 1e-6, true},
      {3, 2, 0, 1e-6, true},           {1, 2, 1, 1e-6, true},        {1.0, 1.0000005, 2, 1e-6, true},
      {1.0, 1.000002, 2, 1e-6, false}, {1.0, 1.0000005, 2, 0, false}, {1, 1, 2, 0, true},
      {kNaN, 1, 0, 1e-6, false},       {kNaN, 1, 1, 1e-6, false},    {kNaN, kNaN, 2, 1e-6, false},
      {1, kNaN, 2, 1e-6, false},       {3, 2, 3, 1e-6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out<bool>("velto.logic.compare", {{"a", c.a}, {"b", c.b}, {"mode", c.mode}, {"epsilon", c.epsilon}}),
              c.expected)
        << c.a << " " << c.b << " mode " << c.mode;
  }
}

// Both operands default to false, so the rows with one named operand test it against false, and
// "not" without parameters gives true.
TEST_F(ValueNodes, BooleanCombinations) {
  EXPECT_FALSE(out<bool>("velto.logic.and", {}));
  EXPECT_FALSE(out<bool>("velto.logic.or", {}));
  EXPECT_TRUE(out<bool>("velto.logic.not", {}));
  EXPECT_TRUE(out<bool>("velto.logic.and", {{"a", true}, {"b", true}}));
  EXPECT_FALSE(out<bool>("velto.logic.and", {{"a", true}}));
  EXPECT_TRUE(out<bool>("velto.logic.or", {{"b", true}}));
  EXPECT_FALSE(out<bool>("velto.logic.not", {{"a", true}}));
}

// Comparing holders instead of pixels proves that the chosen input is handed on as the same
// object, without a copy. The two images differ in size and channels, so they cannot be mistaken
// for each other.
TEST_F(ValueNodes, SwitchHandsOnTheVeryValue) {
  const core::Value a = testing::imageValue(env, testing::makeImage(env.pool, 300, 260, 4, [](int x, int y, int c) { return float(x + y + c); }));
  const core::Value b = testing::imageValue(env, testing::makeImage(env.pool, 20, 10, 1, [](int, int, int) { return 0.5f; }));
  for (bool select : {false, true}) {
    testing::NodeRun r = run("velto.logic.switch", {{"select", select}}, {a, b});
    EXPECT_EQ(r.output().holder, (select ? b : a).holder);
    EXPECT_EQ(r.output().type.id, env.builtin.image.id);
  }
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Converting a double outside the
// range of long long is undefined in C++, so the nodes must catch such values first: infinity and
// 1e300 give the largest integer, minus infinity the smallest, and NaN gives 0.
TEST_F(ValueNodes, RoundingSaturates) {
  struct Case {
    double v;
    long long round, floor, ceil;
  };
  const Case cases[] = {
      {0.5, 1, 0, 1},          {-0.5, -1, -1, 0},          {-0.4, 0, -1, 0},
      {2.5, 3, 2, 3},          {-2.5, -3, -3, -2},         {2.4999, 2, 2, 3},
      {-3.0, -3, -3, -3},      {kNaN, 0, 0, 0},            {kInf, kMaxInt, kMaxInt, kMaxInt},
      {1e300, kMaxInt, kMaxInt, kMaxInt},
      {-kInf, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::min(),
       std::numeric_limits<long long>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out<long long>("velto.convert.round", {{"value", c.v}}), c.round) << c.v;
    EXPECT_EQ(out<long long>("velto.convert.floor", {{"value", c.v}}), c.floor) << c.v;
    EXPECT_EQ(out<long long>("velto.convert.ceil", {{"value", c.v}}), c.ceil) << c.v;
  }
  EXPECT_EQ(out<double>("velto.convert.boolToScalar", {}), 0.0);
  EXPECT_EQ(out<double>("velto.convert.boolToScalar", {{"value", true}}), 1.0);
}

// The fifth output is the luminance, with 0.2126 for red and 0.7152 for green. Nothing is limited:
// {2, -1, 0} gives 0.4252 - 0.7152 = -0.29. Alpha has no part in it, as red with alpha 0.25 still
// gives 0.2126.
TEST_F(ValueNodes, ColorChannels) {
  const std::pair<core::Color, std::vector<double>> cases[] = {
      {{0.5f, 0.5f, 0.5f, 1}, {0.5, 0.5, 0.5, 1, 0.5}},
      {{1, 0, 0, 0.25f}, {1, 0, 0, 0.25, 0.2126}},
      {{2, -1, 0, 1}, {2, -1, 0, 1, 0.7152 * -1 + 0.2126 * 2}},
  };
  for (const auto& [color, expected] : cases) {
    testing::NodeRun r = run("velto.convert.colorchannels", {{"color", color}});
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(*r.output(i).getIf<double>(), expected[static_cast<size_t>(i)]);
  }
}

// Pins the sequence itself: a saved seed must keep giving the same number and colour, so a
// different generator fails here even if its numbers are just as random. The number is compared
// exactly, the colour to the six decimals written in the table.
TEST_F(ValueNodes, RandomReferenceValues) {
  struct Case {
    long long seed;
    double value;
    core::Color color;
  };
  const Case cases[] = {
      {1, 0.36818951565166946, {0.924623f, 0.729469f, 0.622172f, 1}},
      {0, 0.6524484863740322, {0.106824f, 0.287328f, 0.823537f, 1}},
  };
  for (const Case& c : cases) {
    testing::NodeRun r = run("velto.gen.random", {{"seed", c.seed}});
    EXPECT_EQ(*r.output(0).getIf<double>(), c.value) << c.seed;
    const core::Color* color = r.output(1).getIf<core::Color>();
    ASSERT_NE(color, nullptr);
    EXPECT_NEAR(color->r, c.color.r, 1e-6);
    EXPECT_NEAR(color->g, c.color.g, 1e-6);
    EXPECT_NEAR(color->b, c.color.b, 1e-6);
    EXPECT_EQ(color->a, 1.0f);
  }
  // Swapped bounds span the same range and must give the same number for the same seed.
  EXPECT_EQ(out<double>("velto.gen.random", {{"min", 5.0}, {"max", 2.0}}),
            out<double>("velto.gen.random", {{"min", 2.0}, {"max", 5.0}}));
  // With equal bounds the result is exactly that bound, here also for the lowest and highest seed
  // the descriptor allows.
  for (long long seed : {0LL, 7LL, 1000000000LL}) {
    EXPECT_EQ(out<double>("velto.gen.random", {{"seed", seed}, {"min", 3.0}, {"max", 3.0}}), 3.0);
  }
  // min and max shape the number only; the colour depends on the seed and stays the same.
  const core::Color c1 = out<core::Color>("velto.gen.random", {{"min", -4.0}, {"max", 9.0}}, 1);
  EXPECT_EQ(c1, out<core::Color>("velto.gen.random", {}, 1));
}

TEST_F(ValueNodes, KnobKeepsItsValueBetweenTheBounds) {
  struct Case {
    double value, min, max, expected;
  };
  const Case cases[] = {
      {2.0, 0, 1, 1.0},    {-1.0, 0, 1, 0.0},   {0.25, 1, 0, 0.25},  {5.0, 1, 0, 1.0},
      {7.0, 0.3, 0.3, 0.3}, {kNaN, 0, 1, kNaN}, {9.0, kNaN, 1, 9.0}, {-9.0, 0.5, kNaN, 0.5},
      {0.7, 0.5, kNaN, 0.5},
  };
  // Knob and slider must behave alike, so both run through the same cases.
  for (const char* type : {"velto.control.knob", "velto.control.slider"}) {
    for (const Case& c : cases) {
      const double v = out<double>(type, {{"value", c.value}, {"min", c.min}, {"max", c.max}});
      if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(v, c.expected) << type << " " << c.value << " [" << c.min << ", " << c.max << "]";
      }
    }
  }
  EXPECT_TRUE(out<bool>("velto.control.switch", {{"value", true}}));
}

// Each axis maps its pad position to min + pos * (max - min), then blends with the connected
// input: mix 1, the default, uses the pad alone, mix 0 the input alone. With x = 0.25 on 10 to 20
// the pad gives 12.5, and mix 0.5 with an input of 0 gives 6.25.
TEST_F(ValueNodes, XyPadMapsAndMixes) {
  const core::Value zero = core::makeValue<double>(env.builtin.scalar, 0.0);
  const core::Value text = core::makeValue<std::string>(env.builtin.text, "1");
  struct Case {
    Params params;
    std::vector<core::Value> inputs;
    double x, y;
  };
  const Params axis = {{"x", 0.25}, {"minX", 10.0}, {"maxX", 20.0}};
  // Appends to a copy of axis, so the cases do not affect each other.
  const auto with = [&](Params extra) {
    Params p = axis;
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  };
  // An axis without a usable input ignores mix and keeps the pad value, which is why y stays 0.5
  // in the mix 0.5 case. A reversed range is kept as given: x = 0 on 5 to 1 gives 5. x = 1.5 lies
  // beyond the descriptor's bounds of 0 to 1 but is mapped as it is here, to 3.
  const Case cases[] = {
      {{}, {}, 0.5, 0.5},
      {axis, {}, 12.5, 0.5},
      {with({{"mix", 0.5}}), {zero, core::Value{}}, 6.25, 0.5},
      {with({{"mix", 0.0}}), {zero, zero}, 0.0, 0.0},
      {with({{"mix", 0.0}}), {text, core::Value{}}, 12.5, 0.5},  // not a scalar: ignored
      {{{"x", 0.0}, {"minX", 5.0}, {"maxX", 1.0}}, {}, 5.0, 0.5},
      {{{"x", 1.5}, {"minX", 0.0}, {"maxX", 2.0}}, {}, 3.0, 0.5},
  };
  for (const Case& c : cases) {
    std::vector<core::Value> inputs = c.inputs;
    // Fills up with empty values, so the node gets both of its input slots in each case.
    inputs.resize(2);
    testing::NodeRun r = run("velto.control.xypad", c.params, inputs);
    EXPECT_EQ(*r.output(0).getIf<double>(), c.x);
    EXPECT_EQ(*r.output(1).getIf<double>(), c.y);
  }
}

// These nodes do no filtering themselves. While "engaged" is false they pass the live input on;
// once it is true they put out the state parameters, whatever the input is. The filtered value has
// to be written into those parameters from outside.
TEST_F(ValueNodes, SmoothingSelectsLiveInputOrHostState) {
  const core::Value live = core::makeValue<double>(env.builtin.scalar, 0.7);
  const core::Value text = core::makeValue<std::string>(env.builtin.text, "0.7");
  const core::Value none;
  // The hold input stays empty. The value is copied out before the temporary run is destroyed, so
  // the pointer from getIf is not used after that.
  const auto smooth = [&](const core::Value& in, Params params) {
    return *run("velto.control.smooth", params, {in, none}).output().getIf<double>();
  };
  EXPECT_EQ(smooth(live, {}), 0.7);
  EXPECT_EQ(smooth(live, {{"engaged", true}, {"state", 0.5}}), 0.5);
  EXPECT_EQ(smooth(live, {{"engaged", false}, {"state", 0.5}}), 0.7);
  EXPECT_EQ(smooth(text, {}), 0.0);

  testing::NodeRun point =
      run("velto.control.smoothpoint", {{"engaged", true}, {"stateX", 0.25}, {"stateY", 0.75}}, {live, live, none});
  EXPECT_EQ(*point.output(0).getIf<double>(), 0.25);
  EXPECT_EQ(*point.output(1).getIf<double>(), 0.75);
  // Each axis is judged by itself: x follows its scalar, while y gets a text and falls back to 0.
  testing::NodeRun freePoint = run("velto.control.smoothpoint", {}, {live, text, none});
  EXPECT_EQ(*freePoint.output(0).getIf<double>(), 0.7);
  EXPECT_EQ(*freePoint.output(1).getIf<double>(), 0.0);

  const core::Value colour = core::makeValue<core::Color>(env.builtin.color, core::Color{1, 0, 0, 0.5f});
  // The extra parentheses around the expected colour keep the commas in its braces from splitting
  // the macro's arguments.
  EXPECT_EQ(*run("velto.control.smoothcolor", {}, {colour, none}).output().getIf<core::Color>(),
            (core::Color{1, 0, 0, 0.5f}));
  // Engaged without any state given shows the state defaults, opaque black, and not the connected
  // red.
  EXPECT_EQ(*run("velto.control.smoothcolor", {{"engaged", true}}, {colour, none}).output().getIf<core::Color>(),
            (core::Color{0, 0, 0, 1}));
  EXPECT_EQ(*run("velto.control.smoothcolor", {}, {none, none}).output().getIf<core::Color>(),
            (core::Color{0, 0, 0, 1}));
}

// The trigger node does not count or fire by itself: its four outputs repeat the hidden parameters
// remaining, counting, count and stamp. A true "armed" input therefore leaves them at their
// defaults, whether the node is active or not.
TEST_F(ValueNodes, TriggerShowsTheHostState) {
  const core::Value armed = core::makeValue<bool>(env.builtin.boolean, true);
  for (const Params& params : {Params{}, Params{{"active", false}}}) {
    testing::NodeRun r = run("velto.control.trigger", params, {armed});
    EXPECT_EQ(*r.output(0).getIf<double>(), 0.0);
    EXPECT_FALSE(*r.output(1).getIf<bool>());
    EXPECT_EQ(*r.output(2).getIf<long long>(), 0);
    EXPECT_EQ(*r.output(3).getString(), "");
  }
  testing::NodeRun r = run("velto.control.trigger",
                           {{"remaining", 1.5}, {"counting", true}, {"count", 3LL}, {"stamp", std::string("t")}});
  EXPECT_EQ(*r.output(0).getIf<double>(), 1.5);
  EXPECT_TRUE(*r.output(1).getIf<bool>());
  EXPECT_EQ(*r.output(2).getIf<long long>(), 3);
  EXPECT_EQ(*r.output(3).getString(), "t");
}

// A connected value is handed on as the same holder. Without a connection the data viewer still
// fills each output with a neutral value: 0, opaque black, empty text, the straight curve from (0,
// 0) to (1, 1) and a file that is not present.
TEST_F(ValueNodes, ViewersForwardOrGiveNeutralValues) {
  const core::Value number = core::makeValue<double>(env.builtin.scalar, 4.25);
  EXPECT_EQ(run("velto.view.value", {}, {number}).output().holder, number.holder);

  testing::NodeRun empty = run("velto.view.data", {}, std::vector<core::Value>(5));
  EXPECT_EQ(*empty.output(0).getIf<double>(), 0.0);
  EXPECT_EQ(*empty.output(1).getIf<core::Color>(), (core::Color{0, 0, 0, 1}));
  EXPECT_EQ(*empty.output(2).getString(), "");
  EXPECT_EQ(empty.output(3).getIf<core::Curve>()->points,
            (std::vector<core::CurvePoint>{{0.0f, 0.0f}, {1.0f, 1.0f}}));
  EXPECT_FALSE(empty.output(4).getIf<core::FileData>()->present);
  // The neutral values must carry the declared type of their port, not just look right.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(empty.output(i).type.id, empty.ctx->descriptor.outputs[i].type) << i;

  const core::Value text = core::makeValue<std::string>(env.builtin.text, "hallo");
  std::vector<core::Value> inputs(5);
  inputs[2] = text;
  // One connected input does not affect the others: the text is forwarded while the scalar output
  // stays neutral.
  testing::NodeRun one = run("velto.view.data", {}, inputs);
  EXPECT_EQ(one.output(2).holder, text.holder);
  EXPECT_EQ(*one.output(0).getIf<double>(), 0.0);
}

// In a graph: connected values arrive fitted to the parameter's bounds.
class ValueGraph : public ValueNodes {
 protected:
  // Connects output 0 of a new source node to the given port of a new target, evaluates the target
  // and returns one of its outputs. The targets used here have no fixed inputs, so the port number
  // equals the parameter index: 2 is t of lerp. Each call adds two nodes to the same graph, but
  // only the new target is requested.
  double scalarThrough(std::string_view source, const Params& sourceParams, std::string_view target,
                       std::uint32_t port, const Params& targetParams = {}, int output = 0) {
    const auto src = testing::addNode(graph, source);
    for (const auto& [k, v] : sourceParams) graph.setParam(src, k, v, nullptr);
    const auto dst = testing::addNode(graph, target);
    for (const auto& [k, v] : targetParams) graph.setParam(dst, k, v, nullptr);
    EXPECT_EQ(graph.connect({src, 0, dst, port}), 0);
    engine::EvalRequest request;
    // Taken after both nodes, their parameters and the connection are in place, since the
    // evaluation works on this snapshot.
    request.snapshot = graph.snapshot();
    request.targets = {dst};
    const engine::EvalResult result = evaluator.evaluate(request, nullptr);
    EXPECT_EQ(result.status, 0u) << result.message;
    const double* v = result.outputs.at(dst).at(static_cast<std::size_t>(output)).getIf<double>();
    // NaN equals no number, so an output of the wrong type fails the caller's EXPECT_EQ.
    return v ? *v : kNaN;
  }

  engine::Graph graph{env.nodes, env.types};
  engine::JobSystem jobs{2};
  engine::ResultCache cache{16u << 20};
  // Holds the addresses of cache and jobs, so it is declared after them: it is then built last and
  // destroyed first. env belongs to the base class and outlives all four.
  engine::Evaluator evaluator{{&env.types, &env.pool, &cache, &jobs, nullptr}};
};

// Without the fitting, lerp would extrapolate to 0 for t = -1 and to 30 for t = 2. The number
// expected for the seed of -5 is the one RandomReferenceValues lists for seed 0.
TEST_F(ValueGraph, ConnectedValuesArriveClamped) {
  // lerp a 10, b 20: a connected t of -1 or 2 arrives as 0 or 1.
  const Params ab = {{"a", 10.0}, {"b", 20.0}};
  EXPECT_EQ(scalarThrough("velto.value.scalar", {{"value", -1.0}}, "velto.math.lerp", 2, ab), 10.0);
  EXPECT_EQ(scalarThrough("velto.value.scalar", {{"value", 2.0}}, "velto.math.lerp", 2, ab), 20.0);
  // An integer reaches a float operand as a double.
  EXPECT_EQ(scalarThrough("velto.value.integer", {{"value", 4LL}}, "velto.math.add", 0, {{"b", 0.5}}), 4.5);
  // A connected scalar of 5000000 reaches the scalar node as its maximum.
  EXPECT_EQ(scalarThrough("velto.math.add", {{"a", 5000000.0}}, "velto.value.scalar", 0), 1000000.0);
  // A connected seed of -5 is read as seed 0.
  EXPECT_EQ(scalarThrough("velto.value.integer", {{"value", -5LL}}, "velto.gen.random", 0), 0.6524484863740322);
}

}  // namespace
}  // namespace velto::nodes
